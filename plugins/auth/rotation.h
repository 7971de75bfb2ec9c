#pragma once
// Token refresh with its rotation rule: one gate for the whole process, and a caller that queued
// behind a grant takes the tokens that grant stored instead of spending a refresh token twice.
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "plugins/auth/identity.h"

namespace korvane::plugins::auth {

// Serialises every refresh; remembers the instant of the last successful grant.
class RefreshGate {
 public:
  explicit RefreshGate(asio::any_io_executor ex) : mutex(std::move(ex)) {}
  base::AsyncMutex mutex;
  // Touched only while `mutex` is held.
  std::optional<std::chrono::steady_clock::time_point> last_rotation;
};

inline constexpr std::chrono::seconds kRecentGrant{30};
inline constexpr std::uint64_t kAccessTokenMargin = 300;

// The stored access token when it lives more than 300 s yet, else nothing.
std::optional<std::string> reuse_rotated_tokens(const Identity& identity);

// The access token (and refresh token) to use from now on, or the failure.
asio::awaitable<AuthResult<TokenPair>> refresh_tokens(const Identity& identity, RefreshGate& gate);

}  // namespace korvane::plugins::auth
