/*
 * Counts handshake messages in one-second windows and makes address cookies from a random secret
 * that is created on first use and renewed after kSecretLifetime. Both read time only from the
 * injected clock.
 */
#include "wg-engine/rate_limiter.h"

namespace korvane::wg {

RateLimiter::RateLimiter(const base::Clock& clock, Random& random, std::uint32_t handshakes_per_second)
    : clock_(clock), random_(random), limit_(handshakes_per_second) {}

bool RateLimiter::note_handshake() {
  const auto now = clock_.now();
  // A window opens on the first call or once a second has passed since the last opened; counts
  // never carry over. With the limit 10, the eleventh message inside one second returns true.
  if (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  ++in_window_;
  return in_window_ > limit_;
}

bool RateLimiter::cookie(Bytes source, std::span<std::uint8_t, kMacSize> out) {
  const auto now = clock_.now();
  if (!have_secret_ || now - secret_made_ >= kSecretLifetime) {
    // When no random bytes can be had, no cookie is made and the next call tries to renew again.
    if (!random_.fill(secret_.mutable_bytes())) return false;
    secret_made_ = now;
    have_secret_ = true;
  }
  // The cookie is a keyed BLAKE2s MAC of the source bytes under the current secret.
  return mac(out, secret_.bytes(), {source});
}

}  // namespace korvane::wg
