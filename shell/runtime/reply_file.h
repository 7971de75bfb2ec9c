#pragma once
// Raw reply bytes in a sealed memory file. The page receives the file itself, so a large reply
// that is written here as it is produced, or moved here from memory, is never held twice by the
// core: at most once, plus the writer's small buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::shell {

// A finished file: sealed against writing, growing and shrinking, so whoever holds a descriptor
// reads exactly these bytes. Shared and read-only; the file closes with its last owner.
class ReplyFile {
 public:
  ~ReplyFile();
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  // Moves the bytes into a new file in pieces, giving each piece's memory back to the system as
  // soon as it is in the file. On failure the bytes are whole again and `bytes` still has them;
  // on success `bytes` is empty.
  static base::Result<std::shared_ptr<const ReplyFile>> take(std::vector<std::uint8_t>& bytes);

  std::size_t size() const { return size_; }
  // Owned by this object.
  int fd() const { return fd_; }
  // A descriptor of its own (close-on-exec) for handing the file over; -1 when none is left.
  int duplicate() const;
  // The bytes, mapped read-only on first use and kept mapped while this object lives.
  base::Result<std::span<const std::uint8_t>> view() const;
  // A copy of the bytes in memory (small replies only: it holds them a second time).
  base::Result<std::vector<std::uint8_t>> read() const;

 private:
  friend class ReplyFileWriter;
  ReplyFile(int fd, std::size_t size) : fd_(fd), size_(size) {}

  int fd_;
  std::size_t size_;
  mutable std::mutex map_mutex_;
  mutable const std::uint8_t* mapped_ = nullptr;
};

// Writes a raw reply into a new memory file as it is produced. Small writes are gathered in a
// bounded buffer; large ones go straight to the file. Move-only; not shared between threads.
class ReplyFileWriter {
 public:
  static constexpr std::size_t kBuffer = 256 * 1024;

  static base::Result<ReplyFileWriter> open();
  ReplyFileWriter(ReplyFileWriter&& other) noexcept;
  ReplyFileWriter& operator=(ReplyFileWriter&& other) noexcept;
  ~ReplyFileWriter();

  // After a failure every later call answers the same error.
  base::Status write(std::span<const std::uint8_t> bytes);
  base::Status write(std::string_view text);
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // Writes out the buffer and seals the file; the writer is spent afterwards.
  base::Result<std::shared_ptr<const ReplyFile>> finish();

 private:
  explicit ReplyFileWriter(int fd);
  base::Status flush();
  base::Status fail(std::string message);

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t size_ = 0;
  std::string error_;
};

struct Reply;
// The bytes of a raw reply wherever they are (`raw`, or its file mapped); an error when the file
// cannot be mapped.
base::Result<std::span<const std::uint8_t>> raw_bytes(const Reply& reply);

namespace detail {
// Writes `bytes` to `fd` from offset 0 in pieces, returning each written piece's whole pages to
// the system. On failure the bytes written so far are read back from `fd`, so `bytes` is whole
// again. Exposed for tests, which hand it a descriptor that fails part of the way.
base::Status move_into(int fd, std::vector<std::uint8_t>& bytes);
}  // namespace detail

}  // namespace korvane::shell
