// Reads arbitrary bytes as a container under a fixed data key, cut into reads by the first byte.
// Whatever reads back must encrypt again to exactly the input: the format has one encoding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kvx-format/decoder.h"

namespace {

using namespace korvane::kvx;

void check(bool ok) {
  if (!ok) std::abort();
}

class SteppedSource final : public ByteSource {
 public:
  SteppedSource(std::span<const std::uint8_t> b, std::size_t step) : bytes_(b), step_(step) {}
  std::variant<std::size_t, IoError> read(std::span<std::uint8_t> into) override {
    std::size_t n = std::min({into.size(), bytes_.size() - at_, step_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// The corpus' containers are made under this key.
DataKey fuzz_key() {
  DataKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  std::span<const std::uint8_t> container(data + 1, size - 1);
  SteppedSource source(container, step);
  VectorSink plain;
  auto decoded = kvx_decode(fuzz_key(), source, plain);
  if (!decoded.ok()) {
    check(!kvx_error_display(decoded.error()).empty());
    return 0;
  }
  check(*decoded == plain.bytes.size());
  Salt salt{};
  std::memcpy(salt.data(), container.data() + 8, salt.size());
  std::uint32_t segment_size = 0;
  for (int i = 0; i < 4; ++i) segment_size |= std::uint32_t{container[4 + i]} << (8 * i);
  MemorySource again(plain.bytes);
  VectorSink sealed;
  auto encoded = kvx_encode(fuzz_key(), salt, segment_size, again, sealed);
  check(encoded.ok() && *encoded == container.size());
  check(sealed.bytes.size() == container.size() &&
        std::memcmp(sealed.bytes.data(), container.data(), container.size()) == 0);
  return 0;
}
