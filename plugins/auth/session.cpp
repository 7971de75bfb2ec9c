/*
 * Decides the sign-in status. check_status validates the stored access token with a userinfo
 * request and falls back to refresh_and_fetch_user when the server rejects it. Any offline failure
 * goes to offline_status, which applies status_from_outcome's offline rule and logs one line
 * naming its decision. Offline, a stored token counts only while its `exp` is still ahead and a
 * cached profile exists. Refreshes always pass through the caller's RefreshGate.
 */
#include "plugins/auth/session.h"

#include <fmt/format.h>

#include "plugins/auth/jwt.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {

AuthResult<AuthStatus> status_from_outcome(const Identity& identity, const std::string& access_token,
                                           CheckOutcome outcome, const std::optional<UserInfo>& profile) {
  switch (outcome) {
    // A valid token with no profile at hand still counts as authenticated, with an empty UserInfo.
    case CheckOutcome::Valid: return AuthStatus::authenticated(access_token, profile.value_or(UserInfo{}));
    case CheckOutcome::Rejected: return AuthStatus::unauthenticated();
    case CheckOutcome::Offline: break;
  }
  // The expiry check, with leeway 0, comes before the profile check. An expired or unreadable
  // token is therefore unauthenticated rather than an Offline error, even when no profile is
  // cached.
  if (!jwt_expires_after(access_token, 0, identity.clock().wall())) return AuthStatus::unauthenticated();
  if (!profile) return AuthError::offline("auth server unreachable and no cached session");
  return AuthStatus::authenticated(access_token, *profile);
}

asio::awaitable<AuthResult<AuthStatus>> refresh_and_fetch_user(const Identity& identity, RefreshGate& gate) {
  auto tokens = co_await refresh_tokens(identity, gate);
  if (!tokens.ok()) co_return tokens.error();
  // The profile is fetched with the new access token; if that fails, its error is answered even
  // though the refresh itself succeeded.
  auto info = co_await identity.fetch_userinfo(identity.auth_http_client(), tokens->access_token);
  if (!info.ok()) co_return info.error();
  co_return AuthStatus::authenticated(tokens->access_token, std::move(*info));
}

namespace {

// The offline rule's answer, and one line that says what it decided: `lead` names what could not
// be reached.
AuthResult<AuthStatus> offline_status(const Identity& identity, std::string_view lead, const AuthError& why,
                                      const std::string& access_token) {
  auto st = status_from_outcome(identity, access_token, CheckOutcome::Offline, identity.store().load_user_info());
  // Maps each outcome to its text: the error means no profile, Authenticated means kept, and
  // anything else means expired.
  std::string_view decided = !st.ok() ? "no cached session to keep"
                             : st->kind == AuthStatus::Kind::Authenticated
                                 ? "keeping the stored session"
                                 : "the stored token has expired, no session while offline";
  identity.diag()(fmt::format("{} ({}) — {}", lead, why.display(), decided));
  return st;
}

}  // namespace

asio::awaitable<AuthResult<AuthStatus>> check_status(const Identity& identity, RefreshGate& gate) {
  const auto& diag = identity.diag();
  diag("[auth] status() called — checking keychain...");
  auto token = identity.store().get_access_token();
  if (!token) {
    diag("[auth] no access_token in keychain");
    co_return AuthStatus::unauthenticated();
  }
  diag(fmt::format("[auth] access_token found in keychain (len={})", token->size()));
  auto info = co_await identity.fetch_userinfo(identity.auth_http_client(), *token);
  if (info.ok()) {
    // The profile is personal data: the line names no user.
    diag("[auth] token valid");
    co_return status_from_outcome(identity, *token, CheckOutcome::Valid, *info);
  }
  // Only Offline takes the cached-session path; any other fetch error is treated as a rejection
  // and goes on to a refresh.
  if (info.error().kind == AuthError::Kind::Offline)
    co_return offline_status(identity, "[auth] auth server unreachable", info.error(), *token);
  diag(fmt::format("[auth] token rejected ({}), trying refresh...", info.error().display()));
  auto renewed = co_await refresh_and_fetch_user(identity, gate);
  if (renewed.ok()) {
    diag("[auth] refresh succeeded");
    co_return renewed;
  }
  if (renewed.error().kind == AuthError::Kind::Offline)
    co_return offline_status(identity, "[auth] refresh unreachable", renewed.error(), *token);
  diag(fmt::format("[auth] refresh REJECTED: {}", renewed.error().display()));
  // Any other refresh failure, including having no refresh token, ends as unauthenticated rather
  // than as a failure reply.
  co_return AuthStatus::unauthenticated();
}

}  // namespace korvane::plugins::auth
