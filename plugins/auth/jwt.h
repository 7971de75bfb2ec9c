#pragma once
// Whether a stored access token is still worth using: its `exp` claim against the clock. The
// signature is not checked; the answer only decides whether to reuse a token.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvane::plugins::auth {

// True only when the payload (between the first and second '.') is unpadded base64url of a JSON
// object whose `exp` is a non-negative integer, the clock is not before 1970, and now + leeway
// (saturating) is strictly below `exp`.
bool jwt_expires_after(std::string_view token, std::uint64_t leeway_seconds,
                       std::chrono::system_clock::time_point now);

}  // namespace korvane::plugins::auth
