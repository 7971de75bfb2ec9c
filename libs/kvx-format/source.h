#pragma once
// Where the container's plaintext comes from and where its bytes go. Sources give plain reads
// (some bytes, 0 at the end, or an error); sinks take a whole buffer or fail.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kvx-format/format.h"

namespace korvane::kvx {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes put at the start of `into` (0 only at the end), or the error.
  virtual std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `bytes`, or fails with the sink's own error.
  virtual std::variant<std::monostate, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Reads up to `want` bytes into the start of `buffer` until that many arrived or the source ended;
// answers the count. The buffer grows as bytes arrive (so a claimed size costs memory only for the
// bytes that really follow) and is never shrunk, so a reused buffer is not filled again.
std::variant<std::size_t, IoError> read_up_to(ByteSource& source, std::vector<std::uint8_t>& buffer,
                                              std::size_t want);

// The segment being processed and the one after it, read ahead from a source: a segment is the
// last exactly when nothing follows it. Both containers walk their input this way.
class SegmentWindow {
 public:
  // Reads the first segment of `size` bytes (fewer at the end) and the one after it.
  std::variant<std::monostate, IoError> start(ByteSource& source, std::size_t size);
  // Moves on to the segment read ahead and reads the one after it.
  std::variant<std::monostate, IoError> advance(ByteSource& source);
  std::span<std::uint8_t> current() { return std::span(current_).first(current_n_); }
  bool last() const { return ahead_n_ == 0; }
  std::uint64_t index() const { return index_; }

 private:
  std::variant<std::monostate, IoError> read_ahead(ByteSource& source);
  std::size_t size_ = 0;
  std::vector<std::uint8_t> current_, ahead_;
  std::size_t current_n_ = 0, ahead_n_ = 0;
  std::uint64_t index_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class VectorSink final : public ByteSink {
 public:
  std::variant<std::monostate, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> bytes;
};

// Reads an open descriptor from an offset with pread, so one descriptor can be read several times
// (hashed, then encrypted) and the file cannot be swapped for another between the passes. The
// descriptor stays the caller's.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, std::uint64_t offset = 0) : fd_(fd), offset_(offset) {}
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override;
  std::uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::uint64_t offset_;
};

// Passes another source's bytes through and keeps their SHA-256 and count, so what is encrypted
// is also what is hashed.
class HashingSource final : public ByteSource {
 public:
  explicit HashingSource(ByteSource& inner);
  ~HashingSource() override;
  HashingSource(const HashingSource&) = delete;
  HashingSource& operator=(const HashingSource&) = delete;

  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override;
  std::uint64_t bytes_read() const { return count_; }
  // 64 lower-case hexadecimal digits of everything read so far; reading may go on afterwards.
  std::string hex_digest() const;

 private:
  ByteSource& inner_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
  std::uint64_t count_ = 0;
};

}  // namespace korvane::kvx
