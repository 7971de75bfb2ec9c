/*
 * Opens a path read-only after checking that it names a regular file, checks again on the
 * descriptor, then clears the non-blocking flag; FileHandle closes the descriptor it owns.
 */
#include "base/utf8.h"
#include "gcode_header/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "gcode_header/text.h"

namespace korvane::hub::gcode {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes any descriptor already held before taking the other's, leaving the source at -1 so its
// destructor closes nothing.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<OpenedFile> open_regular_file(const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  auto failed = [&](int e) {
    return base::err(fmt::format("Cannot read {}: {}", shown, std::error_code(e, std::generic_category()).message()));
  };
  auto not_regular = [&] { return base::err(fmt::format("Cannot read {}: not a regular file", shown)); };
  // A path with a NUL byte would name a different file to the system.
  if (path.find('\0') != std::string::npos) return failed(EINVAL);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Non-blocking, so a FIFO swapped in after the check cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  FileHandle handle(fd);
  // Checked on the descriptor itself, since the path may name a different file by now.
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  int flags = ::fcntl(fd, F_GETFL);
  // The non-blocking flag was needed only for the open, so later reads get ordinary blocking
  // behaviour.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  return OpenedFile{std::move(handle), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace korvane::hub::gcode
