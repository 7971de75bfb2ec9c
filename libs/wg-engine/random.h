#pragma once
// The engine's source of randomness (ephemeral keys, indices, jitter, cookie secrets and
// nonces), injected so tests can make every run the same.
#include <cstdint>
#include <span>

namespace korvane::wg {

class Random {
 public:
  virtual ~Random() = default;
  // False when no random bytes could be had; the operation that asked then fails.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// OpenSSL's CSPRNG.
Random& system_random();

}  // namespace korvane::wg
