#pragma once
// The application's per-user folders.
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "platform/data_protection.h"

namespace korvane::hub {

inline constexpr const char* kAppFolder = "tech.korvane.hub";

// tech.korvane.hub in the roaming (config) data folder.
base::Result<std::filesystem::path> app_roaming_dir();
// tech.korvane.hub in the local data folder.
base::Result<std::filesystem::path> app_local_dir();
// logs under app_local_dir().
base::Result<std::filesystem::path> app_log_dir();

// tech.korvane.hub/printers in the roaming folder, created (0700) when missing. Without a
// roaming folder it lives in the private per-user fallback folder, never in a shared one.
std::filesystem::path printers_dir();

// The user's protection for saved secrets (printer credentials, access codes): the Secret
// Service, else a key file in the local application folder. One per process.
std::shared_ptr<platform::DataProtection> user_data_protection();

}  // namespace korvane::hub
