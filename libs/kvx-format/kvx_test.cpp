/*
 * Tests the KVX1 format end to end. It checks the header, nonce and associated-data encodings, the
 * key derivation against OpenSSL's own HKDF, the size formula and the error texts. Encoding and
 * decoding run through counting sources and recording sinks. open_record decrypts single records
 * by hand with a chosen index and flag, so tests can show that each record opens only under its
 * own. Failure tests cover bad sizes, failing sinks and sources, the record ceiling, and
 * containers that are cut, extended or altered.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "kvx-format/decoder.h"
#include "kvx-format/encoder.h"

using namespace korvane::kvx;

namespace {

// A fixed key and salt make every encoding reproducible, so tests can compare bytes.
DataKey test_key() {
  DataKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

Salt test_salt() {
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Deterministic bytes that vary with position, so a misplaced or swapped segment changes the
// result.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 9));
  return v;
}

// Counts its reads and can hand out one byte at a time.
class CountingSource final : public ByteSource {
 public:
  CountingSource(std::span<const std::uint8_t> b, std::size_t per_read = SIZE_MAX) : bytes_(b), per_read_(per_read) {}
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override {
    // reads also counts the failing call, and fail_at_read counts from 1; 0 disables the failure.
    ++reads;
    if (fail_at_read != 0 && reads == fail_at_read) return IoError{"диск пропал"};
    // per_read caps each read, so 1 hands out a single byte per call.
    std::size_t n = std::min({into.size(), bytes_.size() - at_, per_read_});
    // An empty source or buffer may have no data pointer at all.
    if (n > 0) std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  int reads = 0;
  int fail_at_read = 0;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::size_t per_read_;
};

// Records every call; can fail from a given call on.
class RecordingSink final : public ByteSink {
 public:
  std::variant<std::monostate, IoError> write_all(std::span<const std::uint8_t> b) override {
    // fail_from 1 fails the very first call. With 3, the header and one record get through, and
    // the third call and all later ones fail.
    if (fail_from != 0 && calls.size() + 1 >= fail_from) return IoError{"upload stream closed"};
    calls.emplace_back(b.begin(), b.end());
    return std::monostate{};
  }
  std::vector<std::uint8_t> joined() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // Each call's bytes are kept separately so tests can check piece sizes.
  std::vector<std::vector<std::uint8_t>> calls;
  std::size_t fail_from = 0;
};

// Also checks that the answered size equals the bytes written.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> plain, std::uint32_t segment_size) {
  MemorySource src(plain);
  VectorSink sink;
  auto r = kvx_encode(test_key(), test_salt(), segment_size, src, sink);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : kvx_error_display(r.error()));
  if (r.ok()) {
    EXPECT_EQ(*r, sink.bytes.size());
  }
  return sink.bytes;
}

// plain receives whatever was written before any failure.
KvxResult<std::uint64_t> decode(std::span<const std::uint8_t> container, std::vector<std::uint8_t>& plain) {
  MemorySource src(container);
  VectorSink sink;
  auto r = kvx_decode(test_key(), src, sink);
  plain = std::move(sink.bytes);
  return r;
}

// Decrypts record i by hand with the given flag; answers whether the tag verified.
bool open_record(std::span<const std::uint8_t> container, std::size_t offset, std::size_t n, std::uint32_t index,
                 bool final_record) {
  // The header is rebuilt from the container's own bytes, so an altered salt feeds the key, nonce
  // and associated data.
  KvxHeader header(0, {});
  std::memcpy(&header.segment_size, container.data() + 4, 4);  // little-endian host
  std::memcpy(header.salt.data(), container.data() + 8, 16);
  SegmentKey key = kvx_derive_key(test_key(), header.salt);
  Nonce nonce = kvx_segment_nonce(header.salt, index);
  Aad aad = kvx_segment_aad(header, final_record);
  // One extra byte keeps the buffer non-empty for a record of zero bytes.
  std::vector<std::uint8_t> out(n + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Unlike the library's per-record path, this sets the cipher and a freshly derived key on every
  // call.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(container.data() + offset + n)) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), 25) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, container.data() + offset, static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data(), &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// 0x01020304 is stored low byte first as 04 03 02 01, followed by salt bytes 0 to 15.
TEST(KvxFormat, HeaderBytes) {
  KvxHeader h(0x01020304, test_salt());
  auto b = h.bytes();
  const std::uint8_t expected[] = {'K', 'V', 'X', '1', 0x04, 0x03, 0x02, 0x01, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(KvxFormat, NonceIsTheSaltPrefixAndTheIndexBigEndian) {
  auto n = kvx_segment_nonce(test_salt(), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.end()),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 1}));
  // The index is written most significant byte first.
  auto m = kvx_segment_nonce(test_salt(), 0xA1B2C3D4);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 8, m.end()), (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(KvxFormat, AadIsTheHeaderAndTheFinalFlag) {
  KvxHeader h(1048576, test_salt());
  auto hb = h.bytes();
  for (bool final_record : {false, true}) {
    auto a = kvx_segment_aad(h, final_record);
    EXPECT_TRUE(std::equal(hb.begin(), hb.end(), a.begin()));
    EXPECT_EQ(a[24], final_record ? 1 : 0);
  }
}

TEST(KvxFormat, KeyDerivationIsRfc5869Hkdf) {
  // OpenSSL's own HKDF as the reference for the two spelled-out HMAC steps.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  DataKey key = test_key();
  Salt salt = test_salt();
  char digest[] = "SHA256";
  // Length 11 passes the info without its terminating zero.
  char info[] = "kvx1-stream";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 11),
      OSSL_PARAM_construct_end(),
  };
  SegmentKey expected{};
  ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(kvx_derive_key(key, salt), expected);
}

// Empty input is 24 + 16. One full segment is 24 + 1048576 + 16. 2.5 MiB takes three records, 24 +
// 2621440 + 48 = 2621512, and 2 GiB takes 2048 records.
TEST(KvxFormat, ContainerSize) {
  EXPECT_EQ(kvx_container_size(0, 1048576), 40u);
  EXPECT_EQ(kvx_container_size(1048576, 1048576), 1048616u);
  EXPECT_EQ(kvx_container_size(1048577, 1048576), 1048633u);
  EXPECT_EQ(kvx_container_size(2621440, 1048576), 2621512u);
  EXPECT_EQ(kvx_container_size(std::uint64_t{2} << 30, 1048576), (std::uint64_t{2} << 30) + 24 + 16 * 2048);
}

TEST(KvxFormat, ErrorTexts) {
  EXPECT_EQ(kvx_error_display(KvxError::from_io(IoError{"upload cancelled"})), "ввод-вывод: upload cancelled");
  EXPECT_EQ(kvx_error_display(KvxError::not_kvx()), "это не файл KVX1");
  EXPECT_EQ(kvx_error_display(KvxError::invalid_segment_size(0)), "недопустимый размер сегмента: 0");
  EXPECT_EQ(kvx_error_display(KvxError::segment_auth_failed(7)), "сегмент 7 не прошёл проверку подлинности");
}

TEST(KvxEncode, EmptyInputIsAHeaderAndOneTag) {
  // An empty source still yields the header and one sealed empty record.
  CountingSource src({});
  RecordingSink sink;
  auto r = kvx_encode(test_key(), test_salt(), 1048576, src, sink);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 40u);
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0].size(), 24u);
  EXPECT_EQ(sink.calls[1].size(), 16u);
  auto all = sink.joined();
  // The empty record opens only as final, so it cannot pass for a non-final one.
  EXPECT_TRUE(open_record(all, 24, 0, 0, true));
  EXPECT_FALSE(open_record(all, 24, 0, 0, false));
}

TEST(KvxEncode, RecordLayoutAtSegmentBoundaries) {
  constexpr std::uint32_t seg = 1000;
  // Each case gives a plaintext length and its record sizes with 1000-byte segments. Full records
  // are 1016 bytes and the last holds the remainder plus 16, so 2500 bytes give 1016, 1016 and
  // 516.
  struct Case {
    std::size_t plain;
    std::vector<std::size_t> records;
  } cases[] = {
      {1, {17}},
      {seg, {seg + 16}},
      {seg + 1, {seg + 16, 17}},
      {2 * seg, {seg + 16, seg + 16}},
      {2 * seg + 500, {seg + 16, seg + 16, 516}},
  };
  for (const auto& c : cases) {
    auto plain = pattern(c.plain);
    CountingSource src(plain);
    RecordingSink sink;
    auto r = kvx_encode(test_key(), test_salt(), seg, src, sink);
    ASSERT_TRUE(r.ok());
    // One sink call for the header plus one per record.
    ASSERT_EQ(sink.calls.size(), c.records.size() + 1) << c.plain;
    EXPECT_EQ(*r, kvx_container_size(c.plain, seg));
    auto all = sink.joined();
    std::size_t offset = 24;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(sink.calls[i + 1].size(), c.records[i]) << c.plain << " record " << i;
      const bool last = i + 1 == c.records.size();
      // Each record verifies with its own index and flag only.
      EXPECT_TRUE(open_record(all, offset, c.records[i] - 16, static_cast<std::uint32_t>(i), last));
      EXPECT_FALSE(open_record(all, offset, c.records[i] - 16, static_cast<std::uint32_t>(i), !last));
      EXPECT_FALSE(open_record(all, offset, c.records[i] - 16, static_cast<std::uint32_t>(i + 1), last));
      offset += c.records[i];
    }
  }
}

TEST(KvxEncode, TwoAndAHalfMebibytes) {
  auto plain = pattern(2621440);
  auto container = encode(plain, 1048576);
  // Three records: 24 + 2621440 + 3 * 16.
  EXPECT_EQ(container.size(), 2621512u);
  std::vector<std::uint8_t> back;
  auto r = decode(container, back);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(back, plain);
}

TEST(KvxEncode, SegmentSizeLimits) {
  // 0, one above 64 MiB and the largest 32-bit value are all refused.
  for (std::uint32_t bad : {0u, 67108865u, 0xFFFFFFFFu}) {
    auto plain = pattern(10);
    CountingSource src(plain);
    RecordingSink sink;
    auto r = kvx_encode(test_key(), test_salt(), bad, src, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, KvxError::Kind::InvalidSegmentSize);
    EXPECT_EQ(r.error().value, bad);
    EXPECT_EQ(kvx_error_display(r.error()), "недопустимый размер сегмента: " + std::to_string(bad));
    EXPECT_TRUE(sink.calls.empty());
    // The refusal comes before any read or write.
    EXPECT_EQ(src.reads, 0);
  }
  for (std::uint32_t good : {1u, 67108864u}) {
    auto plain = pattern(3);
    // A segment of 1 makes one record per byte, so 3 bytes give 24 + 3 + 48 = 75.
    auto container = encode(plain, good);
    EXPECT_EQ(container.size(), kvx_container_size(3, good));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(decode(container, back).ok());
    EXPECT_EQ(back, plain);
  }
}

TEST(KvxEncode, ByteByByteReadsGiveTheSameContainer) {
  auto plain = pattern(5000);
  CountingSource whole(plain), bytewise(plain, 1);
  VectorSink a, b;
  ASSERT_TRUE(kvx_encode(test_key(), test_salt(), 1024, whole, a).ok());
  ASSERT_TRUE(kvx_encode(test_key(), test_salt(), 1024, bytewise, b).ok());
  EXPECT_EQ(a.bytes, b.bytes);
  // One byte per read means at least one read per byte, yet the container matches the whole-buffer
  // one.
  EXPECT_GT(bytewise.reads, 5000);
  // And the same inputs always give the same bytes.
  EXPECT_EQ(encode(plain, 1024), a.bytes);
}

TEST(KvxEncode, ASinkFailingAtOnceReadsNothing) {
  auto plain = pattern(100);
  CountingSource src(plain);
  RecordingSink sink;
  // The header is the first write and needs no input, so the failure arrives before any read.
  sink.fail_from = 1;
  auto r = kvx_encode(test_key(), test_salt(), 1048576, src, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, KvxError::Kind::Io);
  EXPECT_EQ(kvx_error_display(r.error()), "ввод-вывод: upload stream closed");
  EXPECT_EQ(src.reads, 0);
}

TEST(KvxEncode, ASinkFailingLaterKeepsWholeRecordsOnly) {
  auto plain = pattern(3000);
  CountingSource src(plain);
  RecordingSink sink;
  // The header and record 0 are written, and the write of record 1 fails.
  sink.fail_from = 3;
  auto r = kvx_encode(test_key(), test_salt(), 1000, src, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io.text, "upload stream closed");
  ASSERT_EQ(sink.calls.size(), 2u);  // header and record 0
  // A reader sees a container without a final record.
  std::vector<std::uint8_t> back;
  // The decoder finds record 0 at the end and checks it as final, but it was sealed as non-final.
  auto d = decode(sink.joined(), back);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, KvxError::Kind::SegmentAuthFailed);
  EXPECT_EQ(d.error().value, 0u);
}

TEST(KvxEncode, ASourceErrorEndsTheEncoding) {
  auto plain = pattern(3000);
  // 1000 bytes per read, failing on the second read.
  CountingSource src(plain, 1000);
  src.fail_at_read = 2;
  RecordingSink sink;
  auto r = kvx_encode(test_key(), test_salt(), 1000, src, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kvx_error_display(r.error()), "ввод-вывод: диск пропал");
  EXPECT_EQ(sink.calls.size(), 1u);  // the header only: record 0 waits for its read-ahead
}

// With max_records 3 and 1-byte segments, 3 bytes fit as records 0, 1 and a final 2. 4 bytes would
// make record 2 non-final, which is refused.
TEST(KvxEncryptor, NeverWrapsTheRecordIndex) {
  // The production ceiling is 2^32 records; a lowered one shows the refusal without 4 GiB of input.
  auto plain = pattern(4);
  for (std::size_t len : {3u, 4u}) {
    MemorySource src(std::span<const std::uint8_t>(plain.data(), len));
    KvxEncryptor enc(test_key(), test_salt(), 1, src, 3);
    std::vector<std::uint8_t> out;
    KvxResult<Piece> piece = Piece{};
    int pieces = 0;
    // The loop stops at the end or at the first failure, and piece keeps whichever ended it.
    while ((piece = enc.next()).ok() && piece->has_value()) {
      out.insert(out.end(), (*piece)->begin(), (*piece)->end());
      ++pieces;
    }
    if (len == 3) {
      ASSERT_TRUE(piece.ok());
      // The header plus three records.
      EXPECT_EQ(pieces, 4);
      std::vector<std::uint8_t> back;
      ASSERT_TRUE(decode(out, back).ok());
      EXPECT_EQ(back, std::vector<std::uint8_t>(plain.begin(), plain.begin() + 3));
    } else {
      ASSERT_FALSE(piece.ok());
      EXPECT_EQ(piece.error().kind, KvxError::Kind::Io);
      EXPECT_EQ(kvx_error_display(piece.error()), "ввод-вывод: входные данные требуют больше 3 сегментов");
      EXPECT_EQ(pieces, 3);  // header and records 0 and 1; the would-be wrap is never sealed
      // The failure repeats: the next call answers the same error.
      auto again = enc.next();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().io.text, piece.error().io.text);
    }
  }
  // The production ceiling is 2^32.
  EXPECT_EQ(kMaxRecords, 4294967296u);
}

TEST(KvxEncryptor, PullsTheSameBytesAsTheEncoder) {
  auto plain = pattern(10000);
  MemorySource src(plain);
  KvxEncryptor enc(test_key(), test_salt(), 4096, src);
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto piece = enc.next();
    ASSERT_TRUE(piece.ok());
    if (!piece->has_value()) break;
    sizes.push_back((*piece)->size());
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  // 10000 bytes in 4096-byte segments are 4096, 4096 and 1808, each plus 16.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{24, 4112, 4112, 1824}));
  // produced counts the header as well as the records.
  EXPECT_EQ(enc.produced(), out.size());
  EXPECT_EQ(out, encode(plain, 4096));
  EXPECT_FALSE(enc.next()->has_value());  // stays at the end
}

TEST(KvxDecode, RefusesWhatIsNotAWholeContainer) {
  auto plain = pattern(2500);
  // 2500 bytes in 1000-byte segments give records of 1016, 1016 and 516 bytes after the 24-byte
  // header.
  auto good = encode(plain, 1000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    KvxError::Kind kind;
    std::uint32_t value;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, KvxError::Kind::NotKvx, 0});
  // 23 bytes are one short of a header, which counts as not KVX.
  cases.push_back({"short header", std::vector<std::uint8_t>(good.begin(), good.begin() + 23), KvxError::Kind::NotKvx, 0});
  auto magic = good;
  magic[3] = '2';
  cases.push_back({"magic", magic, KvxError::Kind::NotKvx, 0});
  auto size0 = good;
  std::memset(size0.data() + 4, 0, 4);
  cases.push_back({"size 0", size0, KvxError::Kind::InvalidSegmentSize, 0});
  auto big = good;
  const std::uint8_t too_big[] = {0x01, 0x00, 0x00, 0x04};  // 67,108,865
  std::memcpy(big.data() + 4, too_big, 4);
  cases.push_back({"size too big", big, KvxError::Kind::InvalidSegmentSize, 67108865});
  // A header with nothing after it has an empty record 0, too short for a tag.
  cases.push_back({"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 24), KvxError::Kind::SegmentAuthFailed, 0});
  // Record 1 ends the input, so it is checked as final, but it was sealed as non-final.
  cases.push_back({"cut after record 1", std::vector<std::uint8_t>(good.begin(), good.begin() + 24 + 2 * 1016),
                   KvxError::Kind::SegmentAuthFailed, 1});
  // Losing the last byte breaks record 2's tag.
  cases.push_back({"cut inside the last", std::vector<std::uint8_t>(good.begin(), good.end() - 1), KvxError::Kind::SegmentAuthFailed, 2});
  auto extra = good;
  extra.push_back(0);
  // The extra byte joins record 2, whose tag then no longer matches.
  cases.push_back({"byte after the final record", extra, KvxError::Kind::SegmentAuthFailed, 2});
  auto flipped = good;
  // Offset 24 + 1016 + 5 falls inside record 1.
  flipped[24 + 1016 + 5] ^= 1;
  cases.push_back({"flipped ciphertext", flipped, KvxError::Kind::SegmentAuthFailed, 1});
  auto salt = good;
  // Byte 9 is in the salt, which feeds the key, nonce and associated data, so record 0 already
  // fails.
  salt[9] ^= 1;
  cases.push_back({"changed salt", salt, KvxError::Kind::SegmentAuthFailed, 0});
  auto swapped = good;
  // Records 0 and 1 are exchanged, so record 1's bytes fail at index 0.
  std::swap_ranges(swapped.begin() + 24, swapped.begin() + 24 + 1016, swapped.begin() + 24 + 1016);
  cases.push_back({"swapped records", swapped, KvxError::Kind::SegmentAuthFailed, 0});
  for (const auto& c : cases) {
    std::vector<std::uint8_t> back;
    auto r = decode(c.bytes, back);
    // Each case must fail with its kind and the reported record index or size.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().value, c.value) << c.name;
  }
  std::vector<std::uint8_t> back;
  // The unaltered container still decodes to the original.
  ASSERT_TRUE(decode(good, back).ok());
  EXPECT_EQ(back, plain);
}

TEST(Sources, FdSourceReadsOneDescriptorTwiceAndHashes) {
  char name[] = "/tmp/kvx-fd-XXXXXX";
  // The file is unlinked at once, and the open descriptor keeps it readable.
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  const std::string text = "abc";
  ASSERT_EQ(::write(fd, text.data(), text.size()), 3);
  // The write left the descriptor's offset at 3, yet each pass expects all three bytes from a
  // fresh FdSource.
  for (int pass = 0; pass < 2; ++pass) {
    FdSource fds(fd);
    HashingSource hashing(fds);
    std::uint8_t buf[8];
    auto r = hashing.read(buf);
    ASSERT_EQ(std::get<std::size_t>(r), 3u);
    // A second read answers 0 at the end.
    EXPECT_EQ(std::get<std::size_t>(hashing.read(buf)), 0u);
    EXPECT_EQ(hashing.bytes_read(), 3u);
    // The expected hex digest of the three bytes read.
    EXPECT_EQ(hashing.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  ::close(fd);
  // After close, reading the descriptor must answer an IoError carrying the system's message
  // instead of data.
  FdSource closed(fd);
  std::uint8_t buf[1];
  auto r = closed.read(buf);
  ASSERT_TRUE(std::holds_alternative<IoError>(r));
  EXPECT_EQ(std::get<IoError>(r).text, "Bad file descriptor");
}
