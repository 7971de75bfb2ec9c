#pragma once
// The front end's printer credentials document, kept protected for the user in the printers
// folder. Its content is the front end's own; nothing here reads it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/data_protection.h"

namespace korvane::hub::printer_http {

inline constexpr const char* kCredentialsFile = "printer-credentials.json";

// The saved document; "{}" whenever nothing readable is stored. A plain file of an earlier
// version is answered as it stands.
std::string load_printer_credentials(const std::filesystem::path& folder, platform::DataProtection& protection);

// Protects the document and replaces the file atomically; "Не удалось записать
// printer-credentials.json: {}" on failure, the previous document then still in place.
base::Status save_printer_credentials(const std::filesystem::path& folder, platform::DataProtection& protection,
                                      std::string_view payload);

}  // namespace korvane::hub::printer_http
