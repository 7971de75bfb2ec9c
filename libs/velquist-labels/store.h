#pragma once
// The annotation store: per account and per recording, numbered revision files that are only
// ever added, with saves against an out-of-date revision refused. One object for the whole
// process; every operation holds its one lock, so operations never overlap within the process,
// and the write protocol keeps concurrent writers of other processes from sharing a revision.
//
// Operations answer a value or the exact message text. An exception that leaves an operation
// (an internal fault) poisons the lock for good and propagates to the caller.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "velquist-labels/records.h"

namespace korvane::velquist {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// ["file",sha256] or [kind,printerId,recordingId,version], compact; the source must have passed
// the identity check.
std::string recording_key_text(const Source& source);
// sha256_hex of the key text, or "Invalid recording identity".
base::Result<std::string> recording_key(const Source& source);

// The newest valid annotation of a recording folder, none, or the failure of the newest file.
base::Result<std::optional<Annotation>> latest_revision_file(const std::filesystem::path& folder);

class VelquistStore {
 public:
  // Nothing is created on disk until the first save.
  explicit VelquistStore(std::filesystem::path root, const base::Clock& clock = base::system_clock());
  VelquistStore(const VelquistStore&) = delete;
  VelquistStore& operator=(const VelquistStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The newest revision of every recording of the account, newest update first.
  base::Result<std::vector<Annotation>> labels_list(std::string_view account_key);
  base::Result<std::optional<Annotation>> labels_load(std::string_view account_key, const Source& source);
  base::Result<Annotation> labels_save(std::string_view account_key, const Source& source, const Review& review,
                                       std::uint64_t expected_revision);

  // root/printer-profiles/{sha256 of the account key}/{sha256 of the printer id as given}.
  base::Result<std::filesystem::path> profile_dir(std::string_view account_key, std::string_view printer_id) const;
  base::Result<std::optional<SavedPrinterProfile>> profile_load(std::string_view account_key,
                                                                std::string_view printer_id);
  base::Result<SavedPrinterProfile> profile_save(std::string_view account_key, std::string_view printer_id,
                                                 const PrinterProfile& profile, std::uint64_t expected_revision);

 private:
  class Guard;

  std::filesystem::path root_;
  const base::Clock& clock_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
};

}  // namespace korvane::velquist
