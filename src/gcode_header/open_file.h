#pragma once
// Opens a file named by the page for reading, refusing anything that is not a regular file
// (folders, devices, FIFOs, sockets) before a byte is read. The upload reads its file through one
// such descriptor for both the hash and the encryption.
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace korvane::hub::gcode {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileHandle handle;
  std::uint64_t size = 0;
};

// Failures: "Cannot read {}: {}" with the path shown as text and the system's error text, and
// "Cannot read {}: not a regular file". The metadata is looked up (following links) before the
// open, so a FIFO is never opened, and again on the open descriptor, so a file swapped in
// between is refused too.
base::Result<OpenedFile> open_regular_file(const std::string& path);

}  // namespace korvane::hub::gcode
