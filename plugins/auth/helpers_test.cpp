/*
 * Table tests for the auth helpers: JWT expiry against a fixed clock, error texts and how HTTP
 * engine failures map to error kinds, the PKCE challenge and authorize URL, text cutting and
 * encoding, cookie merging, Location resolution, and code, slug and callback parsing. Each case
 * pins an exact output, so a change to any helper's edge-case rule shows up here.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "plugins/auth/auth_error.h"
#include "plugins/auth/flow_text.h"
#include "plugins/auth/jwt.h"
#include "plugins/auth/pkce.h"
#include "plugins/auth/records.h"
#include "plugins/auth/text.h"

namespace korvane::plugins::auth {
namespace {

using namespace std::chrono_literals;
using Kind = AuthError::Kind;

// 1,700,000,000 seconds after the epoch; every exp in the expiry table is written relative to it.
const auto kNow = std::chrono::system_clock::time_point(1'700'000'000s);

// Only the middle part carries the payload under test; the header and signature are fixed text.
std::string jwt_with(const std::string& payload_json) { return "eyJhbGciOiJIUzI1NiJ9." + base::base64url_encode(payload_json) + ".sig"; }

// True means exp lies strictly after now plus the leeway: 1700000301 > 1700000000 + 300, but
// 1700000300 is not.
TEST(Jwt, ExpiryForms) {
  struct Case {
    std::string token;
    std::uint64_t leeway;
    bool want;
  };
  // An exp given as a string, a fraction or a negative number, a missing exp, non-object claims
  // and unparsable JSON all read false. The payload is what follows the first '.', so a token
  // without a second '.' still reads.
  const std::vector<Case> cases{
      {jwt_with(R"({"exp":1700000301})"), 300, true},
      {jwt_with(R"({"exp":1700000300})"), 300, false},
      {jwt_with(R"({"exp":1700000001})"), 0, true},
      {jwt_with(R"({"exp":1700000000})"), 0, false},
      {jwt_with(R"({"exp":"1700009999"})"), 300, false},
      {jwt_with(R"({"exp":1700009999.5})"), 300, false},
      {jwt_with(R"({"exp":-1})"), 0, false},
      {jwt_with(R"({"sub":"x"})"), 0, false},
      {jwt_with(R"([1700009999])"), 0, false},
      {jwt_with("not json"), 0, false},
      {jwt_with(R"({"exp":18446744073709551615})"), 18446744073709551615ull, false},
      {jwt_with(R"({"exp":18446744073709551615})"), 300, true},
      {"h." + base::base64url_encode(R"({"exp":1800000000})"), 0, true},  // no second '.'
      {"no-dot-at-all", 0, false},
      {"h." + base::base64url_encode(R"({"exp":1800000000} )") + "=.s", 0, false},  // "=" padding
      {"h.e30*.s", 0, false},                                                   // outside the alphabet
      {"h.e.s", 0, false},                                                      // impossible length
      {"h.e31.s", 0, false},                                                    // leftover bits
      // Claims nested past the reader's limit read as no claims, before a later member as well.
      {jwt_with(R"({"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + R"(,"exp":1800000000})"), 0,
       false},
  };
  // For the largest exp, a leeway of 300 gives true, while the largest leeway makes now plus
  // leeway unrepresentable and gives false.
  for (const auto& c : cases) EXPECT_EQ(jwt_expires_after(c.token, c.leeway, kNow), c.want) << c.token;
  // A clock before the epoch reads false even against exp 10.
  EXPECT_FALSE(jwt_expires_after(jwt_with(R"({"exp":10})"), 0, std::chrono::system_clock::time_point(-5s)));
}

TEST(AuthErrors, DisplayTexts) {
  struct Case {
    AuthError e;
    const char* want;
  };
  const std::vector<Case> cases{
      {AuthError::login_failed("x"), "Login failed: x"},
      {AuthError::mfa_failed("x"), "MFA failed: x"},
      {AuthError::token_refresh_failed("x"), "Token refresh failed: x"},
      {AuthError::not_authenticated(), "Not authenticated"},
      {AuthError::network("x"), "Network error: x"},
      {AuthError::offline("auth server unreachable and no cached session"),
       "Offline: auth server unreachable and no cached session"},
      {AuthError::keychain("x"), "Keychain error: x"},
      {AuthError::flow_timeout(), "Flow timeout"},
      {AuthError::sign_in_cancelled(), "Sign-in cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
  // The numeric order of Kind is pinned: LoginFailed is 0 and SignInCancelled is 8.
  EXPECT_EQ(static_cast<int>(Kind::LoginFailed), 0);
  EXPECT_EQ(static_cast<int>(Kind::SignInCancelled), 8);
}

TEST(AuthErrors, EngineFailuresMapToOfflineOrNetwork) {
  // The URL carries user info, a query and a fragment, so the test shows which parts reach the
  // message.
  const auto url = *base::parse_url("https://user:pw@id.test/application/o/userinfo/?q=secret#f");
  struct Case {
    net::ErrorKind kind;
    Kind want;
    const char* text;
  };
  const std::vector<Case> cases{
      {net::ErrorKind::Transport, Kind::Offline, "error sending request"},
      {net::ErrorKind::Timeout, Kind::Offline, "error sending request"},
      {net::ErrorKind::Invalid, Kind::Offline, "builder error"},
      {net::ErrorKind::Redirect, Kind::Offline, "error following redirect"},
      {net::ErrorKind::Body, Kind::Offline, "request or response body error"},
      {net::ErrorKind::Decode, Kind::Network, "error decoding response body"},
  };
  // Only Decode maps to Network and every other engine kind to Offline; the message uses a fixed
  // text per kind, not the engine's own text.
  for (const auto& c : cases) {
    auto e = auth_error_from_http(net::Error{c.kind, "engine text", url});
    EXPECT_EQ(e.kind, c.want) << c.text;
    // Only scheme, host and path of the URL appear; the user, password, query and fragment are
    // dropped.
    EXPECT_EQ(e.message, std::string(c.text) + " for url (https://id.test/application/o/userinfo/)");
  }
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // An unlisted status keeps its number with a fixed placeholder text.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(Pkce, Rfc7636VectorAndTheAuthorizeUrl) {
  // A fixed verifier must give exactly this challenge.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Fixes the parameter order and encoding: the redirect URI is percent-encoded and the scope's
  // spaces become %20.
  EXPECT_EQ(authorize_url("https://id.test", "CID", "st", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "https://id.test/application/o/authorize/?response_type=code&client_id=CID"
            "&redirect_uri=korvanehub%3A%2F%2Fcallback&scope=openid%20email%20profile%20offline_access&state=st"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
  auto a = new_pkce_request("https://id.test", "CID");
  auto b = new_pkce_request("https://id.test", "CID");
  // 43 verifier characters and 22 state characters for each fresh request.
  EXPECT_EQ(a.code_verifier.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  // Two requests in a row must differ, and the verifier must decode as base64url.
  EXPECT_NE(a.code_verifier, b.code_verifier);
  EXPECT_NE(a.authorize_url.find("&code_challenge=" + code_challenge(a.code_verifier) + "&"), std::string::npos);
  EXPECT_TRUE(base::base64url_decode(a.code_verifier).ok());
}

TEST(Text, CutsOnCharacterBoundariesAndEncodes) {
  EXPECT_EQ(cut_to_char_boundary("abc", 200), "abc");
  // ж takes two bytes, so a two-byte limit backs off to "a" rather than splitting it; three bytes
  // keep it.
  EXPECT_EQ(cut_to_char_boundary("aжb", 2), "a");
  EXPECT_EQ(cut_to_char_boundary("aжb", 3), "aж");
  // € takes three bytes, so five bytes hold one whole €.
  EXPECT_EQ(cut_to_char_boundary("€€", 5), "€");
  // Unreserved characters stay; everything else, UTF-8 bytes included, is percent-encoded.
  EXPECT_EQ(percent_encode_unreserved("aZ9-._~ /:é"), "aZ9-._~%20%2F%3A%C3%A9");
  // Form encoding turns spaces into '+' and encodes '&', '=' and '/'.
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"x", "a b&c=d/é"}}),
            "grant_type=refresh_token&x=a+b%26c%3Dd%2F%C3%A9");
  // Form decoding keeps duplicates in order, skips the empty segment between "&&" and gives a bare
  // name an empty value.
  EXPECT_EQ(form_decode("a=1&b=x+y%21&&c&a=2"),
            (FormPairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
  EXPECT_EQ(url_before_query("https://h/p?q=1", 80), "https://h/p");
}

TEST(Cookies, MergeRules) {
  CookieJar jar{{"old", "1"}, {"gone", "x"}, {"quoted", "q"}};
  // Traced: the csrf cookie keeps "t1", sid trims to "sid"="s 1", noequals is skipped, "gone=" and
  // quoted="" remove their cookies, the \x01 value is skipped, tab's value trims to "v", and old
  // becomes "2".
  merge_set_cookies(jar, {"authentik_csrf=t1; Path=/; HttpOnly", " sid = s 1 ; Max-Age=3", "noequals; Path=/",
                          "gone=; Path=/", "quoted=\"\"", "bad=\x01value", "tab=\tv", "old=2"});
  EXPECT_EQ(jar, (CookieJar{{"authentik_csrf", "t1"}, {"old", "2"}, {"sid", "s 1"}, {"tab", "v"}}));
  // Pairs come out in the map's name order, not in the order they were set.
  EXPECT_EQ(cookie_header(jar), "authentik_csrf=t1; old=2; sid=s 1; tab=v");
  EXPECT_EQ(cookie_header({}), "");
  EXPECT_EQ(cookie_names(jar), "authentik_csrf, old, sid, tab");
  // The first name is preferred, csrftoken is the fallback, and any other name gives none.
  EXPECT_EQ(csrf_cookie(jar), "t1");
  EXPECT_EQ(csrf_cookie({{"csrftoken", "c"}}), "c");
  EXPECT_EQ(csrf_cookie({{"x", "c"}}), std::nullopt);
}

TEST(FlowText, LocationsResolveAgainstTheAnsweringUrl) {
  // Relative Location values resolve against this executor URL.
  const auto at = *base::parse_url("https://id.test/api/v3/flows/executor/f/?q=1");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // Traced: none stays none and "" stays ""; a path takes the host; "next/" joins the directory;
  // "//" takes the scheme; other schemes and absolute URLs pass unchanged; a DEL byte gives none.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"", ""},
      {"/if/flow/x/?next=%2Fa", "https://id.test/if/flow/x/?next=%2Fa"},
      {"next/", "https://id.test/api/v3/flows/executor/f/next/"},
      {"//other.test/p", "https://other.test/p"},
      {"korvanehub://callback?code=1", "korvanehub://callback?code=1"},
      {"https://else.test/x", "https://else.test/x"},
      {"/bad\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(location_header(c.value, at), c.want) << c.value.value_or("<none>");
}

TEST(FlowText, CodesSlugsAndCallbacks) {
  // Parsed query values are decoded: %2B becomes '+' and '+' becomes a space.
  EXPECT_EQ(*extract_code("korvanehub://callback?state=s&code=a%2Bb+c"), "a+b c");
  // The first of duplicate code parameters wins.
  EXPECT_EQ(*extract_code("https://x.test/cb?code=1&code=2"), "1");
  // error_code is a different parameter, though the substring test of has_code would match it.
  EXPECT_EQ(extract_code("https://x.test/cb?error_code=1").error(), AuthError::login_failed("No code in URL"));
  // Text that does not parse as a URL yields the raw value, still encoded.
  EXPECT_EQ(*extract_code("not a url?x=1&code=raw%20&y"), "raw%20");
  EXPECT_EQ(extract_code("not a url").error().display(), "Login failed: No code in URL");
  EXPECT_TRUE(has_code("x?code="));

  // The query of the flow page is kept on the executor URL.
  EXPECT_EQ(*flow_slug_from_url("/if/flow/default-authentication-flow/?next=%2Fapplication%2Fo", "https://id.test"),
            "https://id.test/api/v3/flows/executor/default-authentication-flow/?next=%2Fapplication%2Fo");
  // The fragment is dropped and the trailing slash is added.
  EXPECT_EQ(*flow_slug_from_url("https://id.test/if/flow/enroll#x", "https://id.test"),
            "https://id.test/api/v3/flows/executor/enroll/");
  // An empty slug after "/if/flow/" counts as no slug.
  EXPECT_EQ(flow_slug_from_url("https://id.test/if/flow/?a", "https://id.test").error().display(),
            "Login failed: No slug in: https://id.test/if/flow/?a");
  EXPECT_EQ(flow_slug_from_url("https://id.test/x", "https://id.test").error().message, "No slug in: https://id.test/x");

  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> ok;
    std::optional<AuthError> err;
  };
  // Unlike extract_code, the last duplicate wins. An error parameter overrides a code:
  // access_denied and user_cancelled_login mean cancelled, other errors fail the sign-in. A
  // missing state gives FlowTimeout, and a scheme other than the app's is rejected.
  const std::vector<Case> cases{
      {"korvanehub://callback?code=c&state=s", std::pair<std::string, std::string>{"c", "s"}, {}},
      {"korvanehub://callback?code=a&code=b&state=s&state=t", std::pair<std::string, std::string>{"b", "t"}, {}},
      {"korvanehub://callback?error=access_denied&code=c&state=s", {}, AuthError::sign_in_cancelled()},
      {"korvanehub://callback?error=user_cancelled_login", {}, AuthError::sign_in_cancelled()},
      {"korvanehub://callback?error=server_error", {}, AuthError::login_failed("Provider error: server_error")},
      {"korvanehub://callback?state=s", {}, AuthError::login_failed("Callback without code")},
      {"korvanehub://callback?code=c", {}, AuthError::flow_timeout()},
      {"https://callback?code=c&state=s", {}, AuthError::login_failed("Unexpected callback scheme: https")},
  };
  for (const auto& c : cases) {
    auto r = parse_callback(c.url);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), *c.err) << c.url;
    }
  }
  auto malformed = parse_callback("no scheme");
  ASSERT_FALSE(malformed.ok());
  // The malformed text is checked only by its prefix.
  EXPECT_EQ(malformed.error().display().rfind("Login failed: Malformed callback: ", 0), 0u);
}

TEST(Records, AuthStatusForms) {
  // A missing preferred_username is written as null, and the user info sits under "userInfo".
  EXPECT_EQ(auth_status_json(AuthStatus::authenticated("t", {"e", "n", std::nullopt})).dump(),
            R"({"status":"authenticated","token":"t","userInfo":{"email":"e","name":"n","preferred_username":null}})");
  EXPECT_EQ(auth_status_json(AuthStatus::unauthenticated()).dump(), R"({"status":"unauthenticated"})");
  EXPECT_EQ(auth_status_json(AuthStatus::mfa_required()).dump(), R"({"status":"mfa_required"})");
}

}  // namespace
}  // namespace korvane::plugins::auth
