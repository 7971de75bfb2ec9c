#include "printer_http/credentials.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/file_lock.h"
#include "printer_http/http_text.h"

namespace korvane::hub::printer_http {

std::string load_printer_credentials(const std::filesystem::path& folder, platform::DataProtection& protection) {
  auto stored = base::read_file(folder / kCredentialsFile);
  if (!stored.ok()) return "{}";
  std::string text;
  if (platform::is_protected(*stored)) {
    auto plain = protection.unprotect(*stored);
    if (!plain.ok()) return "{}";
    text = std::move(*plain);
  } else {
    text = std::move(*stored);
  }
  if (!is_valid_utf8(text)) return "{}";
  return text;
}

base::Status save_printer_credentials(const std::filesystem::path& folder, platform::DataProtection& protection,
                                      std::string_view payload) {
  auto sealed = protection.protect(payload);
  // Never written in the clear: without a key the save fails.
  if (!sealed.ok()) return base::err(fmt::format("Не удалось записать {}: {}", kCredentialsFile, sealed.error()));
  // Two windows saving at once each replace the whole document, one after the other.
  // Never without it: its holder takes any temporary of the file for a dead writer's.
  auto lock = base::FileLock::acquire(folder, kCredentialsFile);
  if (!lock.ok()) return base::err(fmt::format("Не удалось записать {}: {}", kCredentialsFile, lock.error()));
  return base::write_file_atomic(folder, kCredentialsFile, *sealed);
}

}  // namespace korvane::hub::printer_http
