// Writes KVX containers for the size vectors into a folder, each under a fresh random key and
// salt, with a manifest line per case for the independent reader (check_kvx_vectors.py).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "kvx-format/encoder.h"

using namespace korvane::kvx;

namespace {

// The plaintext: a counter pattern the checker can regenerate only through its digest.
class PatternSource final : public ByteSource {
 public:
  // left_ counts the bytes still to produce. at_ is the absolute position, so the pattern carries
  // on across reads.
  explicit PatternSource(std::uint64_t size) : left_(size) {}
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override {
    // n is the smaller of the buffer size and the bytes left. Once left_ reaches 0, reads return
    // 0.
    std::size_t n = into.size() < left_ ? into.size() : static_cast<std::size_t>(left_);
    // Each byte depends only on its position: the 64-bit product is shifted right by 13 and cut to
    // 8 bits.
    for (std::size_t i = 0; i < n; ++i, ++at_) into[i] = static_cast<std::uint8_t>((at_ * 2654435761u) >> 13);
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::uint64_t at_ = 0;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::binary) {}
  // A failed stream write is reported as an IoError, not as a thrown exception.
  std::variant<std::monostate, IoError> write_all(std::span<const std::uint8_t> b) override {
    out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out_) return IoError{"write failed"};
    return std::monostate{};
  }

 private:
  std::ofstream out_;
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  // Two lower-case hex digits per byte.
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvx_vectors FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The segment sizes and plaintext lengths are in bytes.
  struct Case {
    const char* name;
    std::uint32_t segment_size;
    std::uint64_t plain;
  } cases[] = {
      {"empty", 1048576, 0},
      {"one_byte", 1048576, 1},
      {"one_segment", 1048576, 1048576},
      {"one_segment_and_a_byte", 1048576, 1048577},
      {"two_segments", 1048576, 2097152},
      {"two_and_a_half_mib", 1048576, 2621440},
      {"segment_size_1", 1, 1000},
      {"segment_size_64_mib", 67108864, 67108865},
      {"segment_size_0", 0, 10},
      {"segment_size_64_mib_plus_1", 67108865, 10},
  };
  std::ofstream manifest(dir + "/manifest.txt");
  for (const auto& c : cases) {
    DataKey key{};
    Salt salt{};
    // RAND_bytes returns 1 on success. Any other result ends the program with 1 before this case's
    // file is written.
    if (RAND_bytes(key.data(), key.size()) != 1 || RAND_bytes(salt.data(), salt.size()) != 1) return 1;
    PatternSource pattern(c.plain);
    HashingSource source(pattern);
    std::string file = dir + "/" + c.name + ".kvx";
    FileSink sink(file);
    auto r = kvx_encode(key, salt, c.segment_size, source, sink);
    // The outcome column holds either the number the encoder returns or "error:" and its message.
    // Cases the encoder rejects are therefore still listed in the manifest.
    std::string outcome = r.ok() ? std::to_string(*r) : "error:" + kvx_error_display(r.error());
    manifest << fmt::format("{} {} {} {} {} {} {}\n", c.name, c.segment_size, c.plain, hex(key), hex(salt),
                            source.hex_digest(), outcome);
  }
  // A failed write to the manifest gives exit code 1.
  return manifest ? 0 : 1;
}
