/*
 * Turns an AuthStatus into the JSON sent to the front end. Only the Authenticated kind adds
 * `token` and `userInfo`; the other kinds carry the status string alone.
 */
#include "plugins/auth/records.h"

namespace korvane::plugins::auth {

base::json::Json auth_status_json(const AuthStatus& status) {
  base::json::Json j = base::json::Json::object();
  switch (status.kind) {
    case AuthStatus::Kind::Authenticated:
      j["status"] = "authenticated";
      j["token"] = status.token;
      j["userInfo"] = user_info_json(status.user_info);
      break;
    case AuthStatus::Kind::Unauthenticated: j["status"] = "unauthenticated"; break;
    case AuthStatus::Kind::MfaRequired: j["status"] = "mfa_required"; break;
  }
  return j;
}

}  // namespace korvane::plugins::auth
