// Fuzz target for what the sign-in plugin reads from outside: the stored profile (which must read
// back the same once written), a token's expiry claim, callback and redirect URLs, Set-Cookie
// values, identity replies and flow challenges (the step the front end is shown must serialise).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "plugins/auth/challenge.h"
#include "plugins/auth/flow_text.h"
#include "plugins/auth/jwt.h"
#include "plugins/auth/text.h"
#include "plugins/auth/token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::plugins::auth;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)jwt_expires_after(input, 300, std::chrono::system_clock::now());
  (void)parse_callback(input);
  (void)extract_code(input);
  (void)flow_slug_from_url(input, "https://id.test");
  (void)form_decode(input);
  (void)source_slug_from_url(input);
  if (cut_to_char_boundary(input, 200).size() > 200) std::abort();
  CookieJar jar;
  merge_set_cookies(jar, {std::string(input)});
  (void)location_header(std::string(input), *korvane::base::parse_url("https://id.test/a/b?c"));
  auto reply = korvane::base::json::Json::parse(input, nullptr, false);
  if (!reply.is_discarded()) {
    (void)user_info_from_reply(reply);
    (void)format_response_errors(reply.is_object() && reply.contains("response_errors") ? reply["response_errors"] : reply);
    (void)korvane::base::json::dump(login_sources_json(parse_login_sources(reply)));
    auto c = parse_flow_challenge(reply);
    FlowStep step{FlowStep::Kind::Fields, c.title, c.fields, c.response_errors};
    (void)korvane::base::json::dump(flow_step_json(step));
  }
  auto info = parse_user_info(input);
  if (!info) return 0;
  const auto text = user_info_json(*info).dump();
  if (parse_user_info(text) != info) {
    std::fprintf(stderr, "written profile does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
