/*
 * Implements the sources and sinks: a reader that fills a growing buffer, a two-segment look-ahead
 * window, in-memory and descriptor sources, a vector sink, and a pass-through source that keeps a
 * SHA-256. read_up_to is the one place that fills buffers: SegmentWindow calls it for the current
 * and the ahead segment and swaps the two on each advance, so a segment is known to be last when
 * the read ahead yields no bytes. FdSource keeps its own offset, and HashingSource hashes and
 * counts only bytes its inner source really returned.
 */
#include "kvx-format/source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

namespace korvane::kvx {

std::variant<std::size_t, IoError> read_up_to(ByteSource& source, std::vector<std::uint8_t>& buffer,
                                              std::size_t want) {
  constexpr std::size_t kStep = 64 * 1024;
  // Start with at most one 64 KiB step, so a claimed size of a gigabyte allocates 64 KiB until
  // bytes actually arrive.
  if (buffer.size() < std::min(want, kStep)) buffer.resize(std::min(want, kStep));
  std::size_t have = 0;
  while (have < want) {
    // Grow only when the filled part reaches the end, by the larger of one step and the current
    // size, capped at want: for want 200 KiB the buffer goes 64, 128, 200 KiB.
    if (have == buffer.size()) buffer.resize(std::min(want, buffer.size() + std::max(kStep, buffer.size())));
    // The read is limited to want even when a reused buffer is larger, so bytes of the next
    // segment are never pulled in here.
    auto r = source.read(std::span(buffer).subspan(have, std::min(buffer.size(), want) - have));
    // On error the bytes already read in this call are not reported; the error alone is answered.
    if (auto* e = std::get_if<IoError>(&r)) return std::move(*e);
    std::size_t n = std::get<std::size_t>(r);
    // A zero read is the source's end; the count so far may be short of want.
    if (n == 0) break;
    have += n;
  }
  return have;
}

// Index and size are reset, so a window can be started again on a new source and keeps its
// buffers.
std::variant<std::monostate, IoError> SegmentWindow::start(ByteSource& source, std::size_t size) {
  size_ = size;
  index_ = 0;
  auto r = read_up_to(source, current_, size_);
  if (auto* e = std::get_if<IoError>(&r)) return std::move(*e);
  current_n_ = std::get<std::size_t>(r);
  return read_ahead(source);
}

std::variant<std::monostate, IoError> SegmentWindow::advance(ByteSource& source) {
  // Swapping rather than copying keeps both buffers' capacity; the old current buffer becomes the
  // one read ahead into.
  std::swap(current_, ahead_);
  current_n_ = ahead_n_;
  ++index_;
  return read_ahead(source);
}

std::variant<std::monostate, IoError> SegmentWindow::read_ahead(ByteSource& source) {
  // Cleared first, so a short current segment or a failed read leaves last() true.
  ahead_n_ = 0;
  // A short segment is the source's end: nothing can follow it.
  if (current_n_ < size_) return std::monostate{};
  auto r = read_up_to(source, ahead_, size_);
  if (auto* e = std::get_if<IoError>(&r)) return std::move(*e);
  ahead_n_ = std::get<std::size_t>(r);
  return std::monostate{};
}

std::variant<std::size_t, IoError> MemorySource::read(std::span<std::uint8_t> into) {
  // at_ never passes the span's size, so the subtraction cannot wrap; at the end n is 0, the
  // end-of-source answer.
  std::size_t n = std::min(into.size(), bytes_.size() - at_);
  if (n > 0) std::memcpy(into.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

std::variant<std::monostate, IoError> VectorSink::write_all(std::span<const std::uint8_t> b) {
  bytes.insert(bytes.end(), b.begin(), b.end());
  return std::monostate{};
}

std::variant<std::size_t, IoError> FdSource::read(std::span<std::uint8_t> into) {
  // An empty span answers 0 without calling pread, which callers read as the end.
  if (into.empty()) return std::size_t{0};
  for (;;) {
    // pread reads at offset_ and leaves the descriptor's own file position alone.
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset_));
    if (n >= 0) {
      offset_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    // An interrupted call is retried; any other failure becomes the system's error text.
    if (errno != EINTR) return IoError{std::strerror(errno)};
  }
}

struct HashingSource::Hash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hash() { EVP_MD_CTX_free(ctx); }
};

HashingSource::HashingSource(ByteSource& inner) : inner_(inner), hash_(std::make_unique<Hash>()) {
  // The digest is set up for SHA-256 once, at construction; every later read feeds it.
  EVP_DigestInit_ex(hash_->ctx, EVP_sha256(), nullptr);
}

HashingSource::~HashingSource() = default;

std::variant<std::size_t, IoError> HashingSource::read(std::span<std::uint8_t> into) {
  auto r = inner_.read(into);
  // Errors and zero reads pass through untouched, so count_ and the hash cover exactly the bytes
  // handed back.
  if (auto* n = std::get_if<std::size_t>(&r); n && *n > 0) {
    EVP_DigestUpdate(hash_->ctx, into.data(), *n);
    count_ += *n;
  }
  return r;
}

std::string HashingSource::hex_digest() const {
  // A copy, so the running hash can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, hash_->ctx);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each digest byte becomes two digits, high nibble first: 0xa7 gives "a7".
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace korvane::kvx
