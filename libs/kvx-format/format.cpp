/*
 * Holds the format's fixed encodings: header bytes, error texts, the segment-size rule, key
 * derivation, the per-record nonce and associated data, and the container size formula.
 */
#include "kvx-format/format.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace korvane::kvx {

std::array<std::uint8_t, kHeaderSize> KvxHeader::bytes() const {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::memcpy(out.data(), magic.data(), 4);
  // Little-endian, the same order the decoder reads back.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(segment_size >> (8 * i));
  std::memcpy(out.data() + 8, salt.data(), salt.size());
  return out;
}

std::string kvx_error_display(const KvxError& error) {
  switch (error.kind) {
    case KvxError::Kind::Io:
      return "ввод-вывод: " + error.io.text;
    case KvxError::Kind::NotKvx:
      return "это не файл KVX1";
    case KvxError::Kind::InvalidSegmentSize:
      return "недопустимый размер сегмента: " + std::to_string(error.value);
    case KvxError::Kind::SegmentAuthFailed:
      return "сегмент " + std::to_string(error.value) + " не прошёл проверку подлинности";
  }
  // Reached only for a kind outside the enum.
  return {};
}

// Inclusive bounds: 1 and 67,108,864 pass, while 0 and 67,108,865 fail.
bool segment_size_valid(std::uint32_t size) { return size >= 1 && size <= kMaxSegmentSize; }

namespace {

SegmentKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  SegmentKey out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

}  // namespace

SegmentKey kvx_hmac_finish(const SegmentKey& prk) {
  // The info bytes followed by the block counter 0x01; one block covers the 32-byte key.
  static constexpr std::uint8_t kInfo[] = {'k', 'v', 'x', '1', '-', 's', 't', 'r', 'e', 'a', 'm', 0x01};
  return hmac_sha256(prk, kInfo);
}

SegmentKey kvx_derive_key(const DataKey& data_key, const Salt& salt) {
  // The extract step keys HMAC with the salt and hashes the data key. The intermediate key is
  // wiped once the expand step is done.
  SegmentKey prk = hmac_sha256(salt, data_key);
  SegmentKey key = kvx_hmac_finish(prk);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

Nonce kvx_segment_nonce(const Salt& salt, std::uint32_t index) {
  Nonce n{};
  std::memcpy(n.data(), salt.data(), 8);
  // Big-endian, unlike the header's size: index 1 gives 00 00 00 01 in bytes 8 to 11.
  for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  return n;
}

Aad kvx_segment_aad(const KvxHeader& header, bool final_record) {
  Aad aad{};
  auto bytes = header.bytes();
  std::memcpy(aad.data(), bytes.data(), bytes.size());
  // The flag is the 25th and last byte of the array.
  aad[kHeaderSize] = final_record ? 0x01 : 0x00;
  return aad;
}

std::uint64_t kvx_container_size(std::uint64_t plain_size, std::uint32_t segment_size) {
  if (segment_size == 0) return 0;
  // Empty input still has one record, its bare tag. For example, 1048577 bytes in 1 MiB segments
  // make two records, so the size is 24 + 1048577 + 32 = 1048633.
  std::uint64_t records = plain_size == 0 ? 1 : (plain_size + segment_size - 1) / segment_size;
  return kHeaderSize + plain_size + kTagSize * records;
}

}  // namespace korvane::kvx
