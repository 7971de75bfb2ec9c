/*
 * Reads a KVX1 container back into plaintext one segment at a time. next drives a stage machine.
 * The first call parses and checks the 24-byte header and initialises the cipher from the salt.
 * Every later call pulls one record of segment size plus tag bytes and decrypts it in place, and
 * the final record moves the stage to Done. A failure is stored through fail and answered again by
 * every later call; kvx_decode loops next into a sink.
 */
#include "kvx-format/decoder.h"

#include "kvx-format/segment_cipher.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace korvane::kvx {

enum class DecryptStage { Header, Records, Done, Failed };

// Holds the source and the parsed header; the stage, the cipher context, fail and init are used
// unqualified and come from SegmentCipher.
struct KvxDecryptor::Impl : SegmentCipher<DecryptStage> {
  using Stage = DecryptStage;

  Impl(const DataKey& k, ByteSource& src, std::uint64_t max) : SegmentCipher(k), source(src), max_records(max) {}

  KvxResult<Piece> start() {
    std::vector<std::uint8_t> head;
    auto r = read_up_to(source, head, kHeaderSize);
    if (auto* e = std::get_if<IoError>(&r)) return fail(KvxError::from_io(std::move(*e)));
    // A source shorter than 24 bytes, or one whose magic is not KVX1, is NotKvx; an empty source
    // ends up here too.
    if (std::get<std::size_t>(r) < kHeaderSize || std::memcmp(head.data(), "KVX1", 4) != 0)
      return fail(KvxError::not_kvx());
    std::uint32_t size = 0;
    // Little-endian: header bytes 04 03 02 01 give 0x01020304.
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{head[4 + i]} << (8 * i);
    if (!segment_size_valid(size)) return fail(KvxError::invalid_segment_size(size));
    Salt salt{};
    std::memcpy(salt.data(), head.data() + 8, salt.size());
    header = KvxHeader(size, salt);
    // init gets false here and true in the encoder, so the flag picks the direction; it needs the
    // salt first.
    if (!init(salt, false)) return fail(KvxError::from_io(IoError{"AES-256-GCM недоступен"}));
    stage = Stage::Records;
    // Each record is read as segment size plus the 16 tag bytes, and the first record is decrypted
    // in this same call.
    return record(window.start(source, std::size_t{size} + kTagSize));
  }

  KvxResult<Piece> advance() { return record(window.advance(source)); }

  KvxResult<Piece> record(std::variant<std::monostate, IoError> read) {
    if (auto* e = std::get_if<IoError>(&read)) return fail(KvxError::from_io(std::move(*e)));
    // last chooses the flag in the associated data, so a record sealed as non-final but found at
    // the end of the input fails its tag.
    const bool final_record = window.last();
    const auto at = static_cast<std::uint32_t>(window.index());
    std::span<std::uint8_t> current = window.current();
    // A record shorter than its tag cannot verify, such as the empty record 0 of a header-only
    // input, and reports its index.
    if (current.size() < kTagSize) return fail(KvxError::segment_auth_failed(at));
    // Only the final record may use the last index: with max_records 3, records 0 and 1 may be
    // non-final and record 2 must be final.
    if (!final_record && window.index() + 1 >= max_records)
      return fail(KvxError::from_io(
          IoError{"контейнер длиннее " + std::to_string(max_records) + " сегментов"}));
    const std::size_t n = current.size() - kTagSize;
    Nonce nonce = kvx_segment_nonce(header.salt, at);
    Aad aad = kvx_segment_aad(header, final_record);
    int len = 0;
    // Key and cipher stay from init; each record resets only the nonce. It sets the expected tag,
    // feeds the associated data before the ciphertext and decrypts in place. DecryptFinal_ex
    // checks the tag and writes no bytes for GCM.
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, current.data() + n) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, current.data(), &len, current.data(), static_cast<int>(n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, current.data() + n, &len) == 1;
    if (!ok) return fail(KvxError::segment_auth_failed(at));
    if (final_record) stage = Stage::Done;
    // The span points into the window's buffer, so it lasts only until the next read.
    return Piece(std::span<const std::uint8_t>(current.data(), n));
  }

  ByteSource& source;
  std::uint64_t max_records;
  KvxHeader header;
  SegmentWindow window;
};

KvxDecryptor::KvxDecryptor(const DataKey& data_key, ByteSource& source, std::uint64_t max_records)
    : impl_(std::make_unique<Impl>(data_key, source, max_records)) {}

KvxDecryptor::~KvxDecryptor() = default;

const KvxHeader& KvxDecryptor::header() const { return impl_->header; }

KvxResult<Piece> KvxDecryptor::next() {
  using Stage = Impl::Stage;
  // Done answers an empty Piece on every call; Failed answers the stored error.
  switch (impl_->stage) {
    case Stage::Header:
      return impl_->start();
    case Stage::Records:
      return impl_->advance();
    case Stage::Done:
      return Piece{};
    case Stage::Failed:
      return impl_->error;
  }
  // Reached only for a stage value outside the enum.
  return Piece{};
}

KvxResult<std::uint64_t> kvx_decode(const DataKey& data_key, ByteSource& source, ByteSink& sink) {
  KvxDecryptor decryptor(data_key, source);
  std::uint64_t total = 0;
  for (;;) {
    auto piece = decryptor.next();
    if (!piece.ok()) return piece.error();
    // An empty Piece ends the container; total counts plaintext only, without header or tags.
    if (!piece->has_value()) return total;
    total += (*piece)->size();
    auto written = sink.write_all(**piece);
    if (auto* e = std::get_if<IoError>(&written)) return KvxError::from_io(std::move(*e));
  }
}

}  // namespace korvane::kvx
