#pragma once
// Whether a stored sign-in still holds: user info with the stored token, one renewal when it is
// refused, and the stored session kept while the identity server cannot be reached.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "plugins/auth/rotation.h"

namespace korvane::plugins::auth {

enum class CheckOutcome { Valid, Rejected, Offline };

// The decision table. Offline keeps the session (with the cached profile) only while the
// token's `exp` lies ahead: an expired or unreadable token offline is no session.
AuthResult<AuthStatus> status_from_outcome(const Identity& identity, const std::string& access_token,
                                           CheckOutcome outcome, const std::optional<UserInfo>& profile);

// refresh_tokens, then user info with the new access token.
asio::awaitable<AuthResult<AuthStatus>> refresh_and_fetch_user(const Identity& identity, RefreshGate& gate);

asio::awaitable<AuthResult<AuthStatus>> check_status(const Identity& identity, RefreshGate& gate);

}  // namespace korvane::plugins::auth
