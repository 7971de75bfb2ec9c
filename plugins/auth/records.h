#pragma once
// The sign-in status answered to the front end and carried by `auth-status-changed`.
#include <string>

#include "base/json.h"
#include "plugins/auth/token_store.h"

namespace korvane::plugins::auth {

struct AuthStatus {
  enum class Kind { Authenticated, Unauthenticated, MfaRequired };
  Kind kind = Kind::Unauthenticated;
  std::string token;  // Authenticated only
  UserInfo user_info;  // Authenticated only

  static AuthStatus authenticated(std::string token, UserInfo info) {
    return {Kind::Authenticated, std::move(token), std::move(info)};
  }
  static AuthStatus unauthenticated() { return {}; }
  static AuthStatus mfa_required() { return {Kind::MfaRequired, {}, {}}; }
  bool operator==(const AuthStatus&) const = default;
};

// {"status":"authenticated","token":…,"userInfo":{…}}, {"status":"unauthenticated"} or
// {"status":"mfa_required"}.
base::json::Json auth_status_json(const AuthStatus& status);

}  // namespace korvane::plugins::auth
