#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/staged_file.h"

namespace korvane::base {

Result<FileLock> FileLock::acquire(const std::filesystem::path& folder, std::string_view file_name) {
  const auto path = folder / ("." + std::string(file_name) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return err(std::strerror(code));
  }
  remove_staged_leftovers(folder, file_name);
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the lock; the file stays for the next holder (removing it
// would let two holders lock two different files).
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvane::base
