#pragma once
// An advisory lock that a read-modify-write of a stored file holds from its read to its rename,
// so that two writers (threads or processes) never lose each other's change: flock on
// ".<name>.lock" beside the file (0600, created when missing, never through a link). Every
// holder opens the lock file itself, so threads of one process exclude each other too.
// Only holders write the file, so whatever temporary of it is there once the lock is taken was
// left by a writer that died: taking the lock removes those (see remove_staged_leftovers).
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvane::base {

class FileLock {
 public:
  // Waits for the lock on folder/.<file_name>.lock, then removes the file's stale temporaries;
  // the error is the system's text.
  static Result<FileLock> acquire(const std::filesystem::path& folder, std::string_view file_name);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvane::base
