#pragma once
// Writing a document to the path the user chose, so that a failed write never destroys the file
// it was to replace: the bytes go to a temporary file beside it, which is renamed over it once
// complete. A new file gets the mode the user's umask gives (the folder is the user's, not ours);
// a replaced file keeps its mode; a chosen link is followed and its target replaced.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::report_print {

// The error is the operating system's text.
base::Status write_user_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::hub::report_print
