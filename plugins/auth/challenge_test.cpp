/*
 * Unit tests for challenge reading, refusal text, login sources, enrollment and social URLs, and
 * pending social callbacks. Most tests run tables of cases and stream the case label into the
 * failure message. The PendingSocial test changes one record across its steps, so each expectation
 * depends on the steps before it.
 */
#include "plugins/auth/challenge.h"

#include <gtest/gtest.h>

#include "plugins/auth/flows.h"
#include "plugins/auth/pkce.h"

namespace korvane::plugins::auth {
namespace {

using namespace std::chrono_literals;

// A non-string component and a non-object challenge both give an empty component, and a null
// challenge is never a redirect.
TEST(Challenge, ComponentsAndRedirects) {
  EXPECT_EQ(challenge_component(Json{{"component", "ak-stage-password"}}), "ak-stage-password");
  EXPECT_EQ(challenge_component(Json{{"component", 5}}), "");
  EXPECT_EQ(challenge_component(Json::array()), "");
  EXPECT_TRUE(is_redirect_challenge(Json{{"type", "redirect"}}));
  EXPECT_TRUE(is_redirect_challenge(Json{{"component", "xak-flow-redirect"}}));
  EXPECT_FALSE(is_redirect_challenge(Json{{"type", "native"}, {"component", "ak-stage-prompt"}}));
  EXPECT_FALSE(is_redirect_challenge(nullptr));
}

TEST(Challenge, RefusalMessages) {
  // Builds one error object and leaves out string or code when it is given null, so the cases can
  // reach each fallback.
  auto err = [](Json string, Json code = nullptr) {
    Json e = Json::object();
    if (!string.is_null()) e["string"] = string;
    if (!code.is_null()) e["code"] = code;
    return e;
  };
  struct Case {
    const char* what;
    Json errors;
    std::string want;
  };
  // The second case shows the wrong-password text winning although key "a" sorts first and already
  // gave a message; the third shows it applies only under the general keys.
  const std::vector<Case> cases{
      {"wrong password, any case", Json{{"__all__", {err("INVALID Password given")}}}, "Неверный логин или пароль."},
      {"wrong password drops the rest",
       Json{{"a", {err("first")}}, {"non_field_errors", {err("Invalid password")}}},
       "Неверный логин или пароль."},
      {"under a field it is the field's", Json{{"password", {err("Invalid password")}}}, "password: Invalid password"},
      {"keys in byte order, code when no string",
       Json{{"uid_field", {err("Failed to authenticate.")}}, {"password", {err(nullptr, "required")}}},
       "password: required\nuid_field: Failed to authenticate."},
      {"neither string nor code", Json{{"x", {Json::object()}}}, "x: ?"},
      {"general message as it is", Json{{"non_field_errors", {err("Locked")}}}, "Locked"},
      {"non-array entry", Json{{"x", "text"}}, "Authentication error"},
      {"empty object", Json::object(), "Authentication error"},
      {"not an object", Json::array(), "Authentication error"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_response_errors(c.errors), c.want) << c.what;
}

TEST(Challenge, PromptFieldsAndErrors) {
  // The third field has no field_key and vanishes. The fourth mixes an empty type (kept), a
  // non-boolean required (ignored) and a numeric placeholder (dropped), so three fields remain.
  Json challenge = Json::parse(R"({
    "component": "ak-stage-prompt", "flow_info": {"title": "Sign up"},
    "fields": [
      {"field_key": "email", "type": "email", "label": "E-mail", "required": true, "placeholder": "you@",
       "initial_value": "a@b", "sub_text": "we write", "choices": ["x", 1, "y"]},
      {"field_key": "nick"},
      {"label": "no key"},
      {"field_key": "t", "type": "", "required": "yes", "placeholder": 3}
    ],
    "response_errors": {"email": [{"string": "Email already used", "code": "unique"}, {"code": "only"}], "x": 5}
  })");
  FlowChallenge c = parse_flow_challenge(challenge);
  ASSERT_EQ(c.kind, FlowChallenge::Kind::Prompt);
  EXPECT_EQ(c.title, "Sign up");
  ASSERT_EQ(c.fields.size(), 3u);
  EXPECT_EQ(c.fields[1].type, "text");
  EXPECT_EQ(c.fields[1].label, "");
  EXPECT_FALSE(c.fields[1].required);
  EXPECT_FALSE(c.fields[1].choices);
  // An empty type string is kept rather than replaced by the "text" default.
  EXPECT_EQ(c.fields[2].type, "");
  EXPECT_FALSE(c.fields[2].required);
  EXPECT_FALSE(c.fields[2].placeholder);
  // The error pairs go into the step as they are; the dump shows "x":5 becoming an empty list and
  // the code-only error dropped.
  FlowStep step{FlowStep::Kind::Fields, c.title, c.fields, c.response_errors};
  EXPECT_EQ(base::json::dump(flow_step_json(step)),
            R"({"step":"fields","title":"Sign up","fields":[)"
            R"({"fieldKey":"email","type":"email","label":"E-mail","required":true,"placeholder":"you@","initialValue":"a@b","subText":"we write","choices":["x","y"]},)"
            R"({"fieldKey":"nick","type":"text","label":"","required":false,"placeholder":null,"initialValue":null,"subText":null,"choices":null},)"
            R"({"fieldKey":"t","type":"","label":"","required":false,"placeholder":null,"initialValue":null,"subText":null,"choices":null}],)"
            R"("errors":{"email":["Email already used"],"x":[]}})");

  EXPECT_EQ(parse_flow_challenge(Json{{"component", "ak-stage-email"}, {"flow_info", {{"title", "Check mail"}}}}).title,
            "Check mail");
  auto redirect = parse_flow_challenge(Json{{"type", "redirect"}, {"component", "xak-flow-redirect"}});
  EXPECT_EQ(redirect.kind, FlowChallenge::Kind::Redirect);
  // A redirect component with no to gives an empty destination.
  EXPECT_EQ(redirect.to, "");
  // The reading looks at the component only.
  auto other = parse_flow_challenge(Json{{"type", "redirect"}, {"to", "/x"}});
  EXPECT_EQ(other.kind, FlowChallenge::Kind::Other);
  EXPECT_EQ(other.component, "");
  EXPECT_EQ(base::json::dump(flow_step_json(FlowStep{FlowStep::Kind::EmailPending, "Check mail", {}, {}})),
            R"({"step":"emailPending","title":"Check mail"})");
  // A default FlowStep is Done.
  EXPECT_EQ(base::json::dump(flow_step_json(FlowStep{})), R"({"step":"done"})");
}

TEST(Challenge, LoginSources) {
  struct Case {
    std::string url;
    std::optional<std::string> slug;
  };
  // The doubled slash gives an empty slug, not none; the last URL has neither a scheme nor a
  // leading slash, so it gives none.
  const std::vector<Case> slugs{
      {"https://id.test/source/oauth/login/github/", "github"},
      {"/source/oauth/callback/gitlab/?x=1", "gitlab"},
      {"/source/oauth/login//", ""},
      {"/source/oauth/login", std::nullopt},
      {"/source/oauth/start/github/", std::nullopt},
      {"source/oauth/login/github/", std::nullopt},
  };
  for (const auto& c : slugs) EXPECT_EQ(source_slug_from_url(c.url), c.slug) << c.url;

  // The anonymous source has no name, Lost has no slug URL and "junk" is not an object, so two
  // sources survive; Plain shows a redirect_uri without a slug falling through to to.
  Json challenge = Json::parse(R"({"component":"ak-stage-identification","sources":[
    {"name":"GitHub","icon_url":"/static/gh.svg","challenge":{"component":"xak-flow-redirect","to":"/source/oauth/login/github/"}},
    {"name":"Plain","challenge":{"redirect_uri":"https://x/nothing/here","to":"/source/oauth/login/plain/"}},
    {"challenge":{"to":"/source/oauth/login/anon/"}},
    {"name":"Lost","challenge":{"to":"/elsewhere/"}},
    "junk"]})");
  EXPECT_EQ(base::json::dump(login_sources_json(parse_login_sources(challenge))),
            R"([{"slug":"github","name":"GitHub","icon_url":"/static/gh.svg"},{"slug":"plain","name":"Plain","icon_url":null}])");
  EXPECT_TRUE(parse_login_sources(Json{{"sources", "x"}}).empty());
}

TEST(Challenge, RegistrationAndSocialUrls) {
  const std::string origin = "https://id.test";
  const std::string authorize = origin + "/application/o/authorize/?response_type=code&client_id=c";
  // Only the path and query after the origin are encoded.
  EXPECT_EQ(enrollment_flow_url(origin, authorize),
            origin +
                "/api/v3/flows/executor/korvane-enrollment/?next=%2Fapplication%2Fo%2Fauthorize%2F%3Fresponse_type%3Dcode%26client_id%3Dc");
  EXPECT_EQ(social_provider_slug("github"), "hub-provider-github");
  // The direct source form encodes the full authorize URL, while the flow form encodes only the
  // origin-relative part and uses the hub-provider- slug.
  EXPECT_EQ(social_login_url(origin, "github", authorize, false),
            origin + "/source/oauth/login/github/?next=https%3A%2F%2Fid.test%2Fapplication%2Fo%2Fauthorize%2F%3Fresponse_type%3Dcode%26client_id%3Dc");
  EXPECT_EQ(social_login_url(origin, "github", authorize, true),
            origin + "/if/flow/hub-provider-github/?next=%2Fapplication%2Fo%2Fauthorize%2F%3Fresponse_type%3Dcode%26client_id%3Dc");
  // A next value not under the origin is kept whole, and its characters need no encoding.
  EXPECT_EQ(social_flow_login_url(origin, "g", "no-scheme"), origin + "/if/flow/hub-provider-g/?next=no-scheme");
  // 200 through 399 count as success or redirect; 199 and 400 do not.
  for (auto [status, want] : std::vector<std::pair<int, bool>>{{199, false}, {200, true}, {302, true}, {399, true}, {400, false}})
    EXPECT_EQ(is_success_or_redirect(status), want) << status;
}

TEST(PendingSocial, CallbacksAgainstWhatWaits) {
  const Instant t0{std::chrono::seconds(1000)};
  PendingSocial p;
  // An empty record answers any state with FlowTimeout.
  EXPECT_EQ(take_pending_social(p, "s", t0).error().kind, AuthError::Kind::FlowTimeout);

  p.social = PendingSocialLogin{"v1", "s1", t0, kSocialLife};
  p.registration = PendingSocialLogin{"v2", "s2", t0, kRegistrationSocialLife};
  // Another state: both stay.
  EXPECT_EQ(take_pending_social(p, "other", t0 + 10s).error().kind, AuthError::Kind::FlowTimeout);
  EXPECT_TRUE(p.social && p.registration);
  // Exactly at the lifetime it is still accepted; each record answers its own state.
  EXPECT_EQ(*take_pending_social(p, "s1", t0 + 300s), "v1");
  EXPECT_FALSE(p.social);
  // Taking the record consumes it, so the same state a second time fails.
  EXPECT_EQ(take_pending_social(p, "s1", t0 + 300s).error().kind, AuthError::Kind::FlowTimeout);
  // Past the social lifetime the registration's own still holds.
  EXPECT_EQ(*take_pending_social(p, "s2", t0 + 2000s), "v2");
  EXPECT_TRUE(p.empty());

  // An outlived record goes even when its state matches.
  p.social = PendingSocialLogin{"v1", "s1", t0, kSocialLife};
  EXPECT_EQ(take_pending_social(p, "s1", t0 + 301s).error().kind, AuthError::Kind::FlowTimeout);
  // The outlived record is removed, not only refused.
  EXPECT_TRUE(p.empty());

  // A callback that does not parse, or carries an error, leaves the slot alone.
  p.social = PendingSocialLogin{"v1", "s1", t0, kSocialLife};
  struct Case {
    const char* url;
    std::string want;
  };
  // An error beats code and state, an error other than a cancel becomes a provider error, code is
  // checked before state, a missing state gives FlowTimeout, and a foreign scheme fails before
  // anything else.
  const std::vector<Case> cases{
      {"korvanehub://callback?error=access_denied&code=a&state=s1", "Sign-in cancelled"},
      {"korvanehub://callback?error=server_error", "Login failed: Provider error: server_error"},
      {"korvanehub://callback?state=s1", "Login failed: Callback without code"},
      {"korvanehub://callback?code=a", "Flow timeout"},
      {"other://callback?code=a&state=s1", "Login failed: Unexpected callback scheme: other"},
  };
  for (const auto& c : cases) {
    auto r = complete_social_callback(c.url, p, t0);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().display(), c.want) << c.url;
    EXPECT_TRUE(p.social) << c.url;
  }
  // The scheme matches in any case, and a repeated code keeps the last one with '+' decoded as a
  // space; second is the value stored with the record.
  auto done = complete_social_callback("KORVANEHUB://callback?code=a%2Fb&code=c+d&state=s1", p, t0);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->first, "c d");
  EXPECT_EQ(done->second, "v1");
}

TEST(PendingFlowLife, WholeSecondsAbove) {
  const Instant t0{std::chrono::seconds(50)};
  // Expiry counts whole seconds past 300: 300.9 s is still live, 301 s is not, and a now before
  // the start never expires.
  EXPECT_FALSE(parked_expired(t0, t0 + 300s + 900ms));
  EXPECT_TRUE(parked_expired(t0, t0 + 301s));
  EXPECT_FALSE(parked_expired(t0, t0 - 5s));
}

}  // namespace
}  // namespace korvane::plugins::auth
