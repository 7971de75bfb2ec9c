#include "velquist_commands/account_key.h"

#include "base/base64.h"
#include "base/json.h"
#include "velquist-labels/json_text.h"

namespace korvane::hub::labels {

namespace {

using base::json::Json;

// The top-level `sub` and `iss` claims of a payload, read in one pass without building the
// document, so a payload of any depth reads. A repeated claim keeps its last value, and a value
// that is no string leaves the claim absent.
struct ClaimReader {
  std::size_t depth = 0;
  bool object = false;
  std::optional<std::string> sub, iss;
  std::optional<std::string>* pending = nullptr;  // the claim the value that follows belongs to

  bool value(std::optional<std::string> text = std::nullopt) {
    if (pending) *pending = std::move(text);
    pending = nullptr;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t& text) { return value(std::move(text)); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (depth++ == 0) object = true;
    return value();
  }
  bool key(Json::string_t& name) {
    if (depth == 1) pending = name == "sub" ? &sub : name == "iss" ? &iss : nullptr;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth;
    return value();
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
};

}  // namespace

base::Result<std::string> account_key_of_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return base::err(std::string(kInvalidSession));
  auto payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  // Strict base64url without padding: "=" anywhere, another character or leftover bits fail.
  auto bytes = base::base64url_decode(payload);
  if (!bytes.ok()) return base::err(std::string(kInvalidSession));
  // One JSON value of any type, nothing but whitespace after it.
  ClaimReader claims;
  if (base::json::starts_with_bom(*bytes) ||
      !Json::sax_parse(bytes->begin(), bytes->end(), &claims, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false))
    return base::err(std::string(kInvalidSession));

  if (!claims.object || !claims.sub || claims.sub->empty()) return base::err(std::string(kMissingIdentity));
  if (!claims.iss) return base::err(std::string(kMissingIssuer));

  velquist::JsonWriter key(velquist::JsonWriter::Layout::Compact);
  key.begin_array();
  key.string(*claims.iss);
  key.string(*claims.sub);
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
