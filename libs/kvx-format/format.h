#pragma once
// The KVX1 container: a 24-byte header (magic, little-endian segment size, salt) followed by one
// AES-256-GCM record per plaintext segment, each sealed with its index in the nonce and the header
// plus a final-record flag as associated data.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace korvane::kvx {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kMaxSegmentSize = 64u * 1024 * 1024;
// The record index is 32 bits wide; it never wraps (a wrapped index would reuse a nonce).
inline constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 32;

using DataKey = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using SegmentKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Aad = std::array<std::uint8_t, kHeaderSize + 1>;

struct KvxHeader {
  std::array<std::uint8_t, 4> magic{'K', 'V', 'X', '1'};
  std::uint32_t segment_size = 0;
  Salt salt{};

  KvxHeader() = default;
  KvxHeader(std::uint32_t size, const Salt& s) : segment_size(size), salt(s) {}
  std::array<std::uint8_t, kHeaderSize> bytes() const;
};

// The error of a source or a sink, with its own text.
struct IoError {
  std::string text;
};

struct KvxError {
  enum class Kind { Io, NotKvx, InvalidSegmentSize, SegmentAuthFailed };
  Kind kind = Kind::Io;
  IoError io;               // Kind::Io
  std::uint32_t value = 0;  // the rejected size, or the record index

  static KvxError from_io(IoError e) { return KvxError{Kind::Io, std::move(e), 0}; }
  static KvxError not_kvx() { return KvxError{Kind::NotKvx, {}, 0}; }
  static KvxError invalid_segment_size(std::uint32_t size) { return KvxError{Kind::InvalidSegmentSize, {}, size}; }
  static KvxError segment_auth_failed(std::uint32_t index) { return KvxError{Kind::SegmentAuthFailed, {}, index}; }
};

std::string kvx_error_display(const KvxError& error);

// A value or a KvxError.
template <typename T>
class [[nodiscard]] KvxResult {
 public:
  KvxResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  KvxResult(KvxError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const KvxError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, KvxError> v_;
};

bool segment_size_valid(std::uint32_t size);

// HKDF-SHA256 (RFC 5869) with the salt, the data key as input key material, info "kvx1-stream"
// and 32 bytes of output, which is a single block.
SegmentKey kvx_derive_key(const DataKey& data_key, const Salt& salt);
// The expand step of the single block: HMAC-SHA256(prk, "kvx1-stream" || 0x01).
SegmentKey kvx_hmac_finish(const SegmentKey& prk);
// Bytes 0-7 of the salt, then the index big-endian.
Nonce kvx_segment_nonce(const Salt& salt, std::uint32_t index);
// The header bytes, then 0x01 for the final record and 0x00 for every other.
Aad kvx_segment_aad(const KvxHeader& header, bool final_record);

// The size of the container of `plain_size` bytes: 24 + P + 16 * max(1, ceil(P / segment_size));
// 0 for a segment size of 0, which no container has.
std::uint64_t kvx_container_size(std::uint64_t plain_size, std::uint32_t segment_size);

}  // namespace korvane::kvx
