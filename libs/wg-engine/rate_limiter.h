#pragma once
// Decides when the responder side is under load and makes the cookies that prove a sender's
// address: a keyed BLAKE2s of the address under a random secret renewed every two minutes.
// One limiter may be shared by the sessions of many peers; it is not thread-safe, so sessions
// sharing it must run on one thread.
#include <chrono>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "wg-engine/crypto.h"
#include "wg-engine/random.h"

namespace korvane::wg {

class RateLimiter {
 public:
  static constexpr std::uint32_t kDefaultHandshakesPerSecond = 10;
  static constexpr std::chrono::seconds kSecretLifetime{120};

  // More than `handshakes_per_second` handshake messages within one second is load; 0 makes
  // every handshake message count as arriving under load.
  RateLimiter(const base::Clock& clock, Random& random,
              std::uint32_t handshakes_per_second = kDefaultHandshakesPerSecond);

  // Counts one handshake message and tells whether it arrived under load.
  bool note_handshake();
  // The cookie of a source address under the current secret.
  bool cookie(Bytes source, std::span<std::uint8_t, kMacSize> out);

 private:
  const base::Clock& clock_;
  Random& random_;
  std::uint32_t limit_;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t in_window_ = 0;
  SecretKey secret_;
  std::chrono::steady_clock::time_point secret_made_{};
  bool have_secret_ = false;
};

}  // namespace korvane::wg
