// KVX encryption throughput: N bytes (1 GiB by default) through KvxEncryptor with 1 MiB segments,
// from memory to a sink that only counts, so the figure is the encoder's own cost. Prints one
// line "kvx_bytes_per_second <value>" for kvx_bench.py, which sets it beside openssl speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvx-format/encoder.h"

using namespace korvane::kvx;

namespace {

// Serves one 1 MiB pattern again and again up to the total.
class RepeatingSource final : public ByteSource {
 public:
  explicit RepeatingSource(std::uint64_t total) : left_(total), block_(1 << 20) {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), left_, block_.size() - at_}));
    std::memcpy(into.data(), block_.data() + at_, n);
    at_ = (at_ + n) % block_.size();
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::vector<std::uint8_t> block_;
  std::size_t at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::uint64_t{1} << 30);
  DataKey key{};
  Salt salt{};
  key[0] = 1;
  salt[0] = 2;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    RepeatingSource source(total);
    KvxEncryptor enc(key, salt, 1 << 20, source);
    std::uint64_t out = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto piece = enc.next();
      if (!piece.ok()) {
        std::fprintf(stderr, "%s\n", kvx_error_display(piece.error()).c_str());
        return 1;
      }
      if (!piece->has_value()) break;
      out += (*piece)->size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out != kvx_container_size(total, 1 << 20)) return 1;
    best = std::max(best, static_cast<double>(total) / secs);
  }
  std::printf("kvx_bytes_per_second %.0f\n", best);
  return 0;
}
