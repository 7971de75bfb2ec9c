/*
 * Supplies the one process-wide Random, drawing bytes from OpenSSL's RAND_bytes.
 */
#include "wg-engine/random.h"

#include <climits>

#include <openssl/rand.h>

namespace korvane::wg {

namespace {
class SystemRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int length, so a request over INT_MAX is refused instead of cut short;
    // only a return of 1 counts as success.
    return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  }
};
}  // namespace

Random& system_random() {
  // A function-local static, built on first use and shared by every caller.
  static SystemRandom random;
  return random;
}

}  // namespace korvane::wg
