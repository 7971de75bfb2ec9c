#include "plugins/auth/rotation.h"

#include "plugins/auth/jwt.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {

std::optional<std::string> reuse_rotated_tokens(const Identity& identity) {
  auto access = identity.store().get_access_token();
  if (!access || !jwt_expires_after(*access, kAccessTokenMargin, identity.clock().wall())) return std::nullopt;
  return access;
}

asio::awaitable<AuthResult<TokenPair>> refresh_tokens(const Identity& identity, RefreshGate& gate) {
  auto r0 = identity.store().get_refresh_token();
  if (!r0) co_return AuthError::not_authenticated();
  auto guard = co_await gate.mutex.lock();
  auto r1 = identity.store().get_refresh_token();
  if (!r1) co_return AuthError::not_authenticated();
  const auto now = identity.clock().now();
  const bool recent = gate.last_rotation &&
                      std::chrono::duration_cast<std::chrono::seconds>(now - *gate.last_rotation) < kRecentGrant;
  if (*r1 != *r0 || recent) {
    if (auto access = reuse_rotated_tokens(identity)) {
      identity.diag()("[auth] refresh: taking tokens rotated moments ago");
      co_return TokenPair{std::move(*access), std::move(r1)};
    }
  }
  auto granted = co_await identity.refresh_grant(*r1);
  if (granted.ok()) {
    gate.last_rotation = identity.clock().now();
    co_return granted;
  }
  // Someone else (a sign-in) may have stored new tokens while the grant failed.
  auto r2 = identity.store().get_refresh_token();
  if (r2 && *r2 != *r1)
    if (auto access = reuse_rotated_tokens(identity)) co_return TokenPair{std::move(*access), std::move(r2)};
  co_return granted;
}

}  // namespace korvane::plugins::auth
