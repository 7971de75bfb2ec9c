#include "velquist_commands/account_key.h"

#include "base/base64.h"
#include "base/json.h"
#include "velquist-labels/json_text.h"

namespace korvane::hub::labels {

base::Result<std::string> account_key_of_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return base::err(std::string(kInvalidSession));
  auto payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  // Strict base64url without padding: "=" anywhere, another character or leftover bits fail.
  auto bytes = base::base64url_decode(payload);
  if (!bytes.ok()) return base::err(std::string(kInvalidSession));
  // A repeated claim keeps its last value.
  auto claims = base::json::parse_strict(*bytes, {128, false});
  if (!claims.ok()) return base::err(std::string(kInvalidSession));

  const auto* sub = claims->is_object() && claims->contains("sub") ? &(*claims)["sub"] : nullptr;
  if (!sub || !sub->is_string() || sub->get_ref<const std::string&>().empty())
    return base::err(std::string(kMissingIdentity));
  const auto* iss = claims->contains("iss") ? &(*claims)["iss"] : nullptr;
  if (!iss || !iss->is_string()) return base::err(std::string(kMissingIssuer));

  velquist::JsonWriter key(velquist::JsonWriter::Layout::Compact);
  key.begin_array();
  key.string(iss->get_ref<const std::string&>());
  key.string(sub->get_ref<const std::string&>());
  key.end_array();
  return key.take();
}

base::Result<std::string> labels_account_key(const SignInTokens* tokens) {
  if (!tokens || !tokens->is_logged_out || !tokens->get_access_token || tokens->is_logged_out())
    return base::err(std::string(kSignInToAnnotate));
  auto token = tokens->get_access_token();
  if (!token) return base::err(std::string(kSignInToAnnotate));
  return account_key_of_token(*token);
}

}  // namespace korvane::hub::labels
