/*
 * Keeps a raw reply's bytes in a sealed memory file so they can be handed over as a descriptor
 * instead of as a second in-memory copy. There are two ways in. `ReplyFile::take` moves an
 * existing vector into the file in 4 MiB pieces through `detail::move_into`, giving each piece's
 * pages back once written, and then seals the file. `ReplyFileWriter` appends as a reply is
 * produced: small writes gather in a buffer and large ones go straight to the file, and `finish`
 * flushes, seals and passes its descriptor to a new `ReplyFile`. A `ReplyFile` maps itself lazily
 * under a mutex and unmaps and closes in its destructor.
 */
#include "shell/runtime/reply_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shell/runtime/invoke.h"

namespace korvane::shell {

namespace {

// Size of each piece `move_into` writes before giving pages back: 4 << 20 is 4 MiB.
constexpr std::size_t kPiece = 4 << 20;

// Turns an errno value into the system's message text for the error strings below.
std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

base::Result<int> new_memory_file() {
  // Sealing must be allowed at creation for `seal` to work later; close-on-exec keeps the
  // descriptor out of exec'd children.
  int fd = ::memfd_create("korvane-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::err(fmt::format("no memory file for the reply: {}", system_text(errno)));
  return fd;
}

// Answers the errno of the failure, or 0.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // Loops because write may take fewer bytes than asked and EINTR retries. A zero-byte write
  // answers EIO so the loop cannot spin. Writes go at the descriptor's current offset, so
  // successive calls append.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads by absolute offset from 0 with pread, so it neither depends on nor moves the descriptor's
// offset, which `write_all` has left at the end. A file shorter than `size` answers EIO.
int read_all(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fd, data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than it should be
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

int seal(int fd) {
  // Forbids shrinking, growing, writing and any further sealing; answers 0 or the errno.
  return ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 ? 0 : errno;
}

}  // namespace

namespace detail {

base::Status move_into(int fd, std::vector<std::uint8_t>& bytes) {
  // Read once; the masks below rely on the page size being a power of two.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uint8_t* base = bytes.data();
  const std::size_t size = bytes.size();
  // Pages below this address are in the file and given back.
  std::uintptr_t released = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  std::size_t at = 0;
  while (at < size) {
    // The last piece is the remainder: 9 MiB + 123 bytes goes as 4 MiB, 4 MiB, then 1 MiB + 123.
    std::size_t n = std::min(kPiece, size - at);
    if (int code = write_all(fd, base + at, n)) {
      // The file has every byte below `at` (a short write left some of this piece in it too,
      // which the read back covers again): read them back over the pages given away.
      int back = read_all(fd, base, at);
      // Only bytes below `at` need restoring, because `released` never passes base + `at` and
      // everything from there on is still in memory.
      return base::err(back ? fmt::format("the reply could not be moved into its memory file ({}), nor read back ({})",
                                          system_text(code), system_text(back))
                            : fmt::format("the reply could not be moved into its memory file: {}", system_text(code)));
    }
    at += n;
    // Whole pages only: the first and last may share theirs with other allocations.
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(base) + at) & ~(page - 1);
    if (end > released) {
      ::madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
      released = end;
    }
  }
  return {};
}

}  // namespace detail

// ---- ReplyFile ----

ReplyFile::~ReplyFile() {
  // Only `view` sets `mapped_`, and it never maps an empty file.
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), size_);
  ::close(fd_);
}

// The steps run as memory file, move, seal, then empty the vector. Each failure after creation
// closes the descriptor and leaves `bytes` holding the reply.
base::Result<std::shared_ptr<const ReplyFile>> ReplyFile::take(std::vector<std::uint8_t>& bytes) {
  auto fd = new_memory_file();
  if (!fd.ok()) return std::move(fd).take_error();
  auto moved = detail::move_into(*fd, bytes);
  if (!moved.ok()) {
    ::close(*fd);
    return std::move(moved).take_error();
  }
  if (int code = seal(*fd)) {
    // All bytes are in the file and most pages are released, so the whole size is read back before
    // the vector is returned to the caller.
    int back = read_all(*fd, bytes.data(), bytes.size());
    ::close(*fd);
    return base::err(back ? fmt::format("the reply's memory file could not be sealed ({}), nor read back ({})",
                                        system_text(code), system_text(back))
                          : fmt::format("the reply's memory file could not be sealed: {}", system_text(code)));
  }
  std::size_t size = bytes.size();
  // Swapping with an empty vector frees the capacity as well as the elements.
  std::vector<std::uint8_t>().swap(bytes);  // its pages are mostly given back already
  return std::shared_ptr<const ReplyFile>(new ReplyFile(*fd, size));
}

// F_DUPFD_CLOEXEC takes the lowest free descriptor and answers -1 on failure.
int ReplyFile::duplicate() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

base::Result<std::span<const std::uint8_t>> ReplyFile::view() const {
  // An empty file answers an empty span without calling mmap, which rejects a zero length.
  if (size_ == 0) return std::span<const std::uint8_t>{};
  // Concurrent first calls map only once. The mapping then stays until the destructor, so returned
  // spans stay valid for the object's life.
  std::lock_guard lock(map_mutex_);
  if (!mapped_) {
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return base::err(fmt::format("the reply's memory file cannot be mapped: {}", system_text(errno)));
    mapped_ = static_cast<const std::uint8_t*>(at);
  }
  return std::span<const std::uint8_t>(mapped_, size_);
}

// Uses pread by offset, so it needs no mapping and leaves the descriptor's offset alone.
base::Result<std::vector<std::uint8_t>> ReplyFile::read() const {
  std::vector<std::uint8_t> out(size_);
  if (int code = read_all(fd_, out.data(), out.size()))
    return base::err(fmt::format("the reply's memory file cannot be read: {}", system_text(code)));
  return out;
}

// A reply with a file answers its mapping; otherwise it answers the in-memory `raw` bytes.
base::Result<std::span<const std::uint8_t>> raw_bytes(const Reply& reply) {
  if (reply.file) return reply.file->view();
  return std::span<const std::uint8_t>(reply.raw);
}

// ---- ReplyFileWriter ----

ReplyFileWriter::ReplyFileWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

// The moved-from writer keeps fd_ -1, so its later calls answer "finished" and its destructor
// closes nothing.
ReplyFileWriter::ReplyFileWriter(ReplyFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      size_(std::exchange(other.size_, 0)),
      error_(std::move(other.error_)) {}

ReplyFileWriter& ReplyFileWriter::operator=(ReplyFileWriter&& other) noexcept {
  if (this != &other) {
    // Closes this writer's own descriptor before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    error_ = std::move(other.error_);
  }
  return *this;
}

ReplyFileWriter::~ReplyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<ReplyFileWriter> ReplyFileWriter::open() {
  auto fd = new_memory_file();
  if (!fd.ok()) return std::move(fd).take_error();
  return ReplyFileWriter(*fd);
}

// Stores the message so every later `write` and `finish` answers it, closes the file, and frees
// the buffer's memory.
base::Status ReplyFileWriter::fail(std::string message) {
  error_ = std::move(message);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_ = {};
  return base::err(error_);
}

base::Status ReplyFileWriter::flush() {
  if (buffer_.empty()) return {};
  if (int code = write_all(fd_, buffer_.data(), buffer_.size()))
    return fail(fmt::format("the reply's memory file cannot be written: {}", system_text(code)));
  buffer_.clear();
  return {};
}

base::Status ReplyFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (!error_.empty()) return base::err(error_);
  if (fd_ < 0) return base::err("the reply's memory file is finished");
  // With kBuffer 262144: 100 buffered bytes plus a 262043-byte write makes 262143 and stays
  // buffered, while a further 262144-byte write overflows, flushes, and then goes direct.
  if (buffer_.size() + bytes.size() > kBuffer) {
    if (auto st = flush(); !st.ok()) return st;
    // Smaller writes join the emptied buffer, so it never holds more than kBuffer bytes.
    if (bytes.size() >= kBuffer) {
      if (int code = write_all(fd_, bytes.data(), bytes.size()))
        return fail(fmt::format("the reply's memory file cannot be written: {}", system_text(code)));
      size_ += bytes.size();
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
  return {};
}

base::Status ReplyFileWriter::write(std::string_view text) {
  // Reinterprets the characters as bytes without copying.
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Result<std::shared_ptr<const ReplyFile>> ReplyFileWriter::finish() {
  if (!error_.empty()) return base::err(error_);
  if (fd_ < 0) return base::err("the reply's memory file is finished");
  // A failed flush has already spent the writer through `fail`.
  if (auto st = flush(); !st.ok()) return std::move(st).take_error();
  if (int code = seal(fd_)) return fail(fmt::format("the reply's memory file could not be sealed: {}", system_text(code))).take_error();
  buffer_ = {};
  auto size = static_cast<std::size_t>(size_);
  // Exchanging leaves fd_ at -1, so the destructor won't close the descriptor the ReplyFile now
  // owns.
  return std::shared_ptr<const ReplyFile>(new ReplyFile(std::exchange(fd_, -1), size));
}

}  // namespace korvane::shell
