/*
 * Builds the application's per-user folders by joining the platform's roaming and local data
 * folders with the application folder name. The Result-returning functions pass a platform error
 * on unchanged. printers_dir and user_data_protection instead fall back to the private per-user
 * folder, so neither of them reports an error.
 */
#include "lib/paths.h"

#include "base/file.h"
#include "platform/folders.h"

namespace korvane::hub {

base::Result<std::filesystem::path> app_roaming_dir() {
  auto base = platform::roaming_data_dir();
  if (!base.ok()) return std::move(base).take_error();
  return *base / kAppFolder;
}

base::Result<std::filesystem::path> app_local_dir() {
  auto base = platform::local_data_dir();
  if (!base.ok()) return std::move(base).take_error();
  return *base / kAppFolder;
}

base::Result<std::filesystem::path> app_log_dir() {
  auto local = app_local_dir();
  if (!local.ok()) return local;
  return *local / "logs";
}

std::filesystem::path printers_dir() {
  auto base = platform::roaming_data_dir();
  std::filesystem::path root = base.ok() ? *base : platform::private_fallback_dir();
  auto dir = root / kAppFolder / "printers";
  // A folder that cannot be made shows up as the next file operation's error.
  (void)base::create_private_dirs(dir);
  return dir;
}

std::shared_ptr<platform::DataProtection> user_data_protection() {
  // A function-local static, initialised once even when first calls happen concurrently; every
  // caller then shares the same object.
  static const std::shared_ptr<platform::DataProtection> protection = [] {
    auto local = app_local_dir();
    std::filesystem::path dir = local.ok() ? *local : platform::private_fallback_dir() / kAppFolder;
    return platform::make_user_data_protection(dir / "data-protection.key");
  }();
  return protection;
}

}  // namespace korvane::hub
