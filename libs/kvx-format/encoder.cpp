/*
 * Builds a KVX1 container from a source as a sequence of pieces: the header first, then one sealed
 * record per call. next dispatches on the stage. start checks the segment size and initialises the
 * cipher before any read. The first record call sizes the output buffer and starts the window, and
 * later calls advance it. Each piece is a span into Impl's own storage, so it lasts until the next
 * call; produced_ sums the pieces handed out, and kvx_encode writes each one to a sink.
 */
#include "kvx-format/encoder.h"

#include "kvx-format/segment_cipher.h"

#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace korvane::kvx {

enum class EncryptStage { Header, FirstRecord, Records, Done, Failed };

struct KvxEncryptor::Impl : SegmentCipher<EncryptStage> {
  using Stage = EncryptStage;

  Impl(const DataKey& k, const Salt& s, std::uint32_t size, ByteSource& src, std::uint64_t max)
      : SegmentCipher(k), header(size, s), source(src), max_records(max) {}

  KvxResult<Piece> start() {
    // The size check comes before init and before any read, so a bad size leaves the source unread
    // and the sink empty.
    if (!segment_size_valid(header.segment_size)) return fail(KvxError::invalid_segment_size(header.segment_size));
    if (!init(header.salt, true)) return fail(KvxError::from_io(IoError{"AES-256-GCM недоступен"}));
    // The header bytes are kept in a member so the returned span outlives this call.
    header_bytes = header.bytes();
    stage = Stage::FirstRecord;
    return Piece(std::span<const std::uint8_t>(header_bytes));
  }

  KvxResult<Piece> record() {
    std::variant<std::monostate, IoError> read;
    if (stage == Stage::FirstRecord) {
      // One buffer of segment plus tag bytes, reused for every record.
      out.resize(std::size_t{header.segment_size} + kTagSize);
      // The encoder's window takes plaintext segments, while the decoder's takes segment size plus
      // tag.
      read = window.start(source, header.segment_size);
      stage = Stage::Records;
    } else {
      read = window.advance(source);
    }
    if (auto* e = std::get_if<IoError>(&read)) return fail(KvxError::from_io(std::move(*e)));
    const bool final_record = window.last();
    const std::uint64_t index = window.index();
    std::span<const std::uint8_t> current = window.current();
    const std::size_t current_n = current.size();
    // Same ceiling as the reader: a non-final record may not take the last index, so index
    // max_records minus one is only ever final and the 32-bit index does not wrap.
    if (!final_record && index + 1 >= max_records)
      return fail(KvxError::from_io(
          IoError{"входные данные требуют больше " + std::to_string(max_records) + " сегментов"}));

    // The check above keeps index below max_records, at most 2^32, so the 32-bit cast loses
    // nothing.
    Nonce nonce = kvx_segment_nonce(header.salt, static_cast<std::uint32_t>(index));
    Aad aad = kvx_segment_aad(header, final_record);
    int len = 0;
    // Ciphertext goes to out and the 16-byte tag right after it, so a record is current_n plus 16
    // bytes. EncryptFinal_ex writes nothing for GCM, which leaves room for the tag at out plus
    // current_n.
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, current.data(), static_cast<int>(current_n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + current_n, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + current_n) == 1;
    // A cipher failure is reported as an Io error, and the stage becomes Failed so later calls
    // repeat it.
    if (!ok) return fail(KvxError::from_io(IoError{"AES-256-GCM не сработал"}));
    if (final_record) stage = Stage::Done;
    return Piece(std::span<const std::uint8_t>(out.data(), current_n + kTagSize));
  }

  KvxHeader header;
  ByteSource& source;
  std::uint64_t max_records;
  std::array<std::uint8_t, kHeaderSize> header_bytes{};
  SegmentWindow window;
  std::vector<std::uint8_t> out;
};

KvxEncryptor::KvxEncryptor(const DataKey& data_key, const Salt& salt, std::uint32_t segment_size, ByteSource& source,
                           std::uint64_t max_records)
    : impl_(std::make_unique<Impl>(data_key, salt, segment_size, source, max_records)) {}

KvxEncryptor::~KvxEncryptor() = default;

KvxResult<Piece> KvxEncryptor::next() {
  using Stage = Impl::Stage;
  KvxResult<Piece> r = Piece{};
  switch (impl_->stage) {
    case Stage::Header:
      r = impl_->start();
      break;
    case Stage::FirstRecord:
    case Stage::Records:
      r = impl_->record();
      break;
    case Stage::Done:
      return Piece{};
    case Stage::Failed:
      return impl_->error;
  }
  // Only successful, non-empty pieces count, so produced matches the bytes a caller has received.
  if (r.ok() && r->has_value()) produced_ += (*r)->size();
  return r;
}

KvxResult<std::uint64_t> kvx_encode(const DataKey& data_key, const Salt& salt, std::uint32_t segment_size,
                                    ByteSource& source, ByteSink& sink) {
  KvxEncryptor encryptor(data_key, salt, segment_size, source);
  for (;;) {
    auto piece = encryptor.next();
    if (!piece.ok()) return piece.error();
    // produced is the whole container, header plus records with tags; for empty input that is 24 +
    // 16 = 40.
    if (!piece->has_value()) return encryptor.produced();
    auto written = sink.write_all(**piece);
    if (auto* e = std::get_if<IoError>(&written)) return KvxError::from_io(std::move(*e));
  }
}

}  // namespace korvane::kvx
