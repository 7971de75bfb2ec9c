// The identity server's HTTP layer against the stand-in over HTTPS on 127.0.0.1: token grants,
// user info, failures and their texts, the cookie rules of the flow requests, the redirect
// walkers, the rotation rule and the session check.
#include <algorithm>
#include <set>
#include <thread>

#include "base/base64.h"
#include "plugins/auth/jwt.h"
#include "plugins/auth/pkce.h"
#include "plugins/auth/session.h"
#include "tests/auth/peer_fixture.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {
namespace {

using namespace stand_in;
using base::json::Json;
using namespace std::chrono_literals;

// A JWT-shaped token whose exp lies `ahead` seconds after the clock.
std::string token_expiring_in(const base::Clock& clock, std::int64_t ahead) {
  // Takes whole seconds since the epoch from the manual clock's wall time, so a test that sets or
  // advances the clock shifts the exp this helper writes.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  // Only the middle segment carries data. For example, with now at 1000 and ahead at 300 it is the
  // base64url of {"exp":1300}. The doubled braces in the format string are fmt's escape for
  // literal braces, and the outer segments are the fixed letters h and s.
  return "h." + base::base64url_encode(fmt::format(R"({{"exp":{}}})", now + ahead)) + ".s";
}

// A successful exchange returns Authenticated with the same token the store now holds. It also
// stores a refresh token and the profile. Reused codes, wrong verifiers and a failing profile
// request are checked afterwards.
TEST(IdentityPeer, CodeExchangeStoresTokensOnlyAfterTheProfileArrived) {
  Peer p;
  // code_for mints, through the stub's control endpoint, a code bound to this verifier's
  // challenge, so the exchange has to present the very same verifier.
  auto code = p.code_for("verifier-one-verifier-one-verifier-one-123");
  auto st = p.run(p.identity->exchange_code(code, "verifier-one-verifier-one-verifier-one-123"));
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(st->kind, AuthStatus::Kind::Authenticated);
  EXPECT_EQ(p.store->get_access_token(), st->token);
  EXPECT_TRUE(p.store->get_refresh_token().has_value());
  EXPECT_EQ(p.store->load_user_info(), (UserInfo{"anna@example.test", "Anna Test", "anna"}));

  // A code used twice, and a wrong verifier, are refused by the server.
  auto again = p.run(p.identity->exchange_code(code, "verifier-one-verifier-one-verifier-one-123"));
  ASSERT_FALSE(again.ok());
  // rfind(prefix, 0) == 0 only checks that the display text starts with the prefix, because the
  // server's JSON body goes on after the error field.
  EXPECT_EQ(again.error().display().rfind("Login failed: Token exchange failed: {\"error\": \"invalid_grant\"", 0), 0u)
      << again.error().display();
  // The code is minted for verifier "right" and exchanged with "wrong". Only the message is
  // checked, so the display prefix plays no part here.
  auto wrong = p.run(p.identity->exchange_code(p.code_for("right"), "wrong"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("PKCE verification failed"), std::string::npos);

  // The profile fails: nothing of the new sign-in is stored.
  Peer q;
  // Only user info is scripted, with a single 503 reply. The token endpoint still grants normally,
  // so the failure comes strictly after the tokens were issued.
  q.script("/application/o/userinfo/", Json::array({{{"status", 503}, {"body", "down"}}}));
  // Marking the store logged-out beforehand lets the last check show that the failed exchange left
  // even this flag untouched.
  ASSERT_TRUE(q.store->set_logged_out(true).ok());
  auto failed = q.run(q.identity->exchange_code(q.code_for("v"), "v"));
  ASSERT_FALSE(failed.ok());
  // A non-2xx user-info reply is a network error whose text carries the status code and its reason
  // phrase.
  EXPECT_EQ(failed.error().display(), "Network error: Userinfo: 503 Service Unavailable");
  EXPECT_EQ(q.store->get_access_token(), std::nullopt);
  EXPECT_EQ(q.store->get_refresh_token(), std::nullopt);
  EXPECT_TRUE(q.store->is_logged_out());
}

TEST(IdentityPeer, TokenRepliesAndTheirFailures) {
  // Each letter takes two bytes in UTF-8, so 150 of them make 300 bytes, more than the 200-byte
  // cut the cases expect.
  const std::string cyrillic = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "ж";  // 300 bytes
    return s;
  }();
  struct Case {
    const char* what;
    Json reply;
    std::string want;  // display text; empty: success
  };
  // In "long refusal" the body is cut to 200 bytes, which is exactly 100 letters. In "odd cut" a
  // leading x shifts the letters, so the 200th byte would split a letter; the expected text keeps
  // x plus 198 bytes, 199 bytes in all. A non-string access_token and a non-object body both count
  // as having none. A missing or null refresh_token still succeeds.
  const std::vector<Case> cases{
      {"long refusal", {{"status", 400}, {"body", cyrillic}},
       "Login failed: Token exchange failed: " + cyrillic.substr(0, 200)},
      {"odd cut", {{"status", 400}, {"body", "x" + cyrillic}},
       "Login failed: Token exchange failed: x" + cyrillic.substr(0, 198)},
      {"number token", {{"status", 200}, {"body", R"({"access_token":5,"refresh_token":"r"})"}},
       "Login failed: No access_token"},
      {"not an object", {{"status", 200}, {"body", "[]"}}, "Login failed: No access_token"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "Login failed: error decoding response body for url (ORIGIN/application/o/token/)"},
      {"no refresh token", {{"status", 200}, {"body", R"({"access_token":"new-a"})"}}, ""},
      {"null refresh token", {{"status", 200}, {"body", R"({"access_token":"new-a","refresh_token":null})"}}, ""},
  };
  // Each case gets a fresh Peer, with its own stub process and store, so scripts and stored tokens
  // cannot leak from one case into the next.
  for (const auto& c : cases) {
    Peer p;
    ASSERT_TRUE(p.store->save_refresh_token("old-r").ok());
    p.script("/application/o/token/", Json::array({c.reply}));
    // This profile lacks the third field, and the exchange still succeeds with it.
    p.script("/application/o/userinfo/", Json::array({{{"status", 200}, {"body", R"({"email":"e","name":"n"})"}}}));
    auto r = p.run(p.identity->exchange_code("c", "v"));
    std::string want = c.want;
    // The stub's port is chosen per run, so the literal ORIGIN (6 characters) in the expected text
    // is replaced by the real origin.
    if (auto at = want.find("ORIGIN"); at != std::string::npos) want.replace(at, 6, p.stub.origin());
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      EXPECT_EQ(p.store->get_access_token(), "new-a") << c.what;
      EXPECT_EQ(p.store->get_refresh_token(), "old-r") << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().display(), want) << c.what;
      // No failure may leave an access token in the store.
      EXPECT_EQ(p.store->get_access_token(), std::nullopt) << c.what;
    }
  }
  Peer p;
  // A refused refresh shows the server's body after "Refresh: ". A 200 reply whose object has no
  // token fields gives "No token".
  p.script("/application/o/token/", Json::array({{{"status", 400}, {"body", "bad refresh"}}}));
  auto r = p.run(p.identity->refresh_grant("rt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Token refresh failed: Refresh: bad refresh");
  p.script("/application/o/token/", Json::array({{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(p.run(p.identity->refresh_grant("rt")).error().display(), "Token refresh failed: No token");
}

TEST(IdentityPeer, UnreachableAndSlowServersAreOffline) {
  // Nothing listens on this port, so the connection is refused. That counts as Offline, not as a
  // network error.
  const int closed = net::testing::closed_port();
  Peer p(fmt::format("https://127.0.0.1:{}", closed));
  auto r = p.run(p.identity->fetch_userinfo(p.identity->auth_http_client(), "t"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AuthError::Kind::Offline);
  EXPECT_EQ(r.error().display(),
            fmt::format("Offline: error sending request for url (https://127.0.0.1:{}/application/o/userinfo/)", closed));

  // The listener never answers, so only the request's own time limit can end the request.
  net::testing::SilentListener silent;
  Peer slow(fmt::format("https://127.0.0.1:{}", silent.port()));
  IdentitySettings s = slow.identity->settings();
  s.token_timeout = 300ms;
  // A second Identity shares the fixture's client, store and clock but uses the lowered 300 ms
  // token limit instead of the fixture's 5 s.
  Identity quick(s, slow.engine.client, slow.store, {}, slow.clock);
  const auto start = std::chrono::steady_clock::now();
  auto t = slow.run(quick.refresh_grant("rt"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, AuthError::Kind::Offline);
  // A timeout surfaces with the same "error sending request" text as a refused connection, and
  // with kind Offline.
  EXPECT_EQ(t.error().message,
            fmt::format("error sending request for url (https://127.0.0.1:{}/application/o/token/)", silent.port()));
  // The lower bound shows the limit was waited out. The upper bound, the fixture's 5 s, shows that
  // the lowered limit is the one that applied.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IdentityPeer, TokenRequestsFollowRedirectsOnlyOnTheIdentityServer) {
  const std::string verifier = "verifier-two-verifier-two-verifier-two-1234";
  // A 307 reply means the redirected request must keep its method and body, which the first block
  // checks.
  auto moved = [](const std::string& to) {
    return Json::array({{{"status", 307}, {"headers", Json::array({Json::array({"Location", to})})}}});
  };
  {  // On its own origin over https the grant goes on, the form sent again as it was.
    Peer p;
    const auto code = p.code_for(verifier);
    // A relative Location on the same origin. The repeated POST must carry query hop=1 and the
    // same form body.
    p.script("/application/o/token/", moved("/application/o/token/?hop=1"));
    auto st = p.run(p.identity->exchange_code(code, verifier));
    ASSERT_TRUE(st.ok()) << st.error().display();
    std::vector<Json> grants;
    for (const auto& r : p.requests())
      if (r["path"] == "/application/o/token/") grants.push_back(r);
    // The stub logs every request it served. The two token POSTs are the original one and the one
    // after the redirect.
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[1]["query"], "hop=1");
    EXPECT_EQ(grants[1]["method"], "POST");
    EXPECT_EQ(grants[1]["body"], grants[0]["body"]);
  }
  {  // Another https origin, and plain http even on the same host: refused, nothing sent there.
    Peer p;
    // other is a second stub on its own port, so it is a different https origin. plain listens for
    // the http case.
    Stub other;
    net::testing::SilentListener plain;
    const std::string elsewhere = other.origin();
    const std::string http = fmt::format("http://127.0.0.1:{}", plain.port());
    const std::string token_url = p.stub.origin() + "/application/o/token/";
    // The expected refusal names the URL that answered and the full target. It is reported as
    // Offline.
    auto refusal = [&](const std::string& to) {
      return fmt::format(
          "Offline: error following redirect for url ({}): refused the redirect to {} (token requests stay on the "
          "identity server over https)",
          token_url, to);
    };
    p.script("/application/o/token/", moved(elsewhere + "/application/o/token/"));
    auto code = p.run(p.identity->exchange_code("the-code", verifier));
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().display(), refusal(elsewhere));
    p.script("/application/o/token/", moved(http + "/application/o/token/"));
    auto refresh = p.run(p.identity->refresh_grant("the-refresh-token"));
    ASSERT_FALSE(refresh.ok());
    EXPECT_EQ(refresh.error().kind, AuthError::Kind::Offline);
    EXPECT_EQ(refresh.error().display(), refusal(http));
    // Neither redirect target was contacted: the other stub logged nothing and the plain listener
    // saw no connection.
    EXPECT_EQ(p.requests(&other), Json::array());
    EXPECT_FALSE(plain.connected());
    {  // …which it would have seen.
      // A direct request shows that connected() does turn true once something connects, so the
      // false above is meaningful. The 300 ms limit ends the wait on a listener that never
      // answers.
      auto knock = net::testing::get(http + "/");
      knock.options.limits.total = 300ms;
      EXPECT_FALSE(p.engine.send(std::move(knock)).ok());
      EXPECT_TRUE(plain.connected());
    }
    EXPECT_EQ(p.store->get_access_token(), std::nullopt);

    // User info keeps its own rule: it follows, and its bearer token stays behind.
    p.script("/application/o/userinfo/", moved(elsewhere + "/me"));
    // The trailing &other queues this reply on the second stub rather than on the fixture's stub.
    p.script("/me", Json::array({{{"status", 200}, {"body", R"({"email":"e","name":"n"})"}}}), &other);
    auto info = p.run(p.identity->fetch_userinfo(p.identity->auth_http_client(), "bearer-secret"));
    ASSERT_TRUE(info.ok()) << info.error().display();
    auto seen = p.requests(&other);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  }
}

// These are the default limits. The second half waits about 10 s in real time to prove the token
// limit.
TEST(IdentityPeer, ProductionLimitsAreTenAndThirtySeconds) {
  const IdentitySettings defaults;
  EXPECT_EQ(defaults.token_timeout, 10s);
  EXPECT_EQ(defaults.flow_timeout, 30s);
  // The token limit in real time: a server that never answers ends the request after 10 s.
  net::testing::SilentListener silent;
  Peer p(fmt::format("https://127.0.0.1:{}", silent.port()));
  IdentitySettings s = p.identity->settings();
  // Copies the defaults over the fixture's shortened 5 s limits before building the production
  // Identity.
  s.token_timeout = defaults.token_timeout;
  s.flow_timeout = defaults.flow_timeout;
  Identity production(s, p.engine.client, p.store, {}, p.clock);
  const auto start = std::chrono::steady_clock::now();
  auto r = p.run(production.fetch_userinfo(production.auth_http_client(), "t"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AuthError::Kind::Offline);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  // Flow clients do not follow redirects. The flow walkers read 3xx replies themselves, as
  // get_with_cookies returning status 302 with a location shows below.
  EXPECT_EQ(production.build_flow_client()->options.limits.total, 30s);
  EXPECT_FALSE(production.build_flow_client()->options.redirects.follow);
  EXPECT_TRUE(production.auth_http_client().options.redirects.follow);
}

TEST(IdentityPeer, UserInfoRefusalsAndLenientProfiles) {
  Peer p;
  // The three replies are consumed in order by the three calls below.
  p.script("/application/o/userinfo/", Json::array({{{"status", 401}, {"body", ""}},
                                                    {{"status", 599}, {"body", ""}},
                                                    {{"status", 200}, {"body", R"({"email":"only@x"})"}}}));
  auto client = p.identity->auth_http_client();
  EXPECT_EQ(p.run(p.identity->fetch_userinfo(client, "t")).error().display(), "Network error: Userinfo: 401 Unauthorized");
  // 599 has no standard reason phrase, so the text falls back to "<unknown status code>".
  EXPECT_EQ(p.run(p.identity->fetch_userinfo(client, "t")).error().display(),
            "Network error: Userinfo: 599 <unknown status code>");
  auto info = p.run(p.identity->fetch_userinfo(client, "t"));
  ASSERT_TRUE(info.ok());
  // A profile with only an email is accepted: name becomes empty and the third field nullopt.
  EXPECT_EQ(*info, (UserInfo{"only@x", "", std::nullopt}));
  // fetch_userinfo also saves the profile it fetched into the store.
  EXPECT_EQ(p.store->load_user_info(), *info);
  auto reqs = p.requests();
  // The token travels as a Bearer Authorization header.
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer t");
}

TEST(IdentityPeer, CookiesTravelOnlyWithTheIdentityServer) {
  Peer p;
  Stub other;
  // The jar is a separate object passed into each call, so cookie state belongs to the caller and
  // not to the client.
  auto client = *p.identity->build_flow_client();
  CookieJar jar;
  // Two Set-Cookie headers arrive. The jar keeps only name and value, dropping attributes such as
  // Path and HttpOnly.
  p.script("/a/", Json::array({{{"status", 302},
                                {"headers", Json::array({Json::array({"Set-Cookie", "authentik_csrf=t1; Path=/"}),
                                                         Json::array({"Set-Cookie", "sid=s1; HttpOnly"}),
                                                         Json::array({"Location", "b/?x=1"})})}}}));
  auto a = p.run(p.identity->get_with_cookies(client, jar, p.stub.origin() + "/a/"));
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a->status, 302);
  // A relative Location resolves against the URL that answered.
  EXPECT_EQ(a->location, p.stub.origin() + "/a/b/?x=1");
  // Both cookies from the one reply landed in the jar.
  EXPECT_EQ(jar, (CookieJar{{"authentik_csrf", "t1"}, {"sid", "s1"}}));

  // Another origin neither receives the jar nor plants cookies.
  p.script("/x/", Json::array({{{"status", 200},
                                {"headers", Json::array({Json::array({"Set-Cookie", "evil=1"})})},
                                {"body", "{}"}}}),
           &other);
  // The same jar is sent toward the other origin. It must neither add a Cookie header there nor
  // accept that origin's cookie.
  auto o = p.run(p.identity->get_with_cookies(client, jar, other.origin() + "/x/"));
  ASSERT_TRUE(o.ok()) << o.error().display();
  EXPECT_EQ(jar.count("evil"), 0u);
  auto seen = p.requests(&other);
  EXPECT_FALSE(seen[0]["headers"].contains("cookie"));

  // The first reply returns a component. The second sets authentik_csrf to an empty value. The
  // third lets the final request show what that emptied cookie did.
  p.script("/api/v3/flows/executor/f/", Json::array({{{"status", 200}, {"body", R"({"component":"ak-stage-x"})"}},
                                                     {{"status", 200},
                                                      {"headers", Json::array({Json::array({"Set-Cookie", "authentik_csrf=; Path=/"})})},
                                                      {"body", "{}"}},
                                                     {{"status", 200}, {"body", "{}"}}}));
  const std::string exec = p.stub.origin() + "/api/v3/flows/executor/f/";
  // The Json body is serialized as the request body, and the CSRF header is taken from the jar's
  // authentik_csrf cookie.
  auto post = p.run(p.identity->executor_post(client, jar, exec, Json{{"uid_field", "u"}}));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ((*post)["component"], "ak-stage-x");
  ASSERT_TRUE(p.run(p.identity->executor_post(client, jar, exec, Json::object())).ok());
  ASSERT_TRUE(p.run(p.identity->executor_post(client, jar, exec, Json::object())).ok());
  auto reqs = p.requests();
  const auto& first = reqs[1];
  EXPECT_EQ(first["headers"]["x-authentik-csrf"], "t1");
  // The Cookie header joins the jar's name=value pairs with "; ".
  EXPECT_EQ(first["headers"]["cookie"], "authentik_csrf=t1; sid=s1");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  EXPECT_EQ(first["body"], R"({"uid_field":"u"})");
  // After the empty Set-Cookie, the fourth request has no CSRF header and sends only sid, so an
  // empty value removes the cookie from the jar.
  EXPECT_FALSE(reqs[3]["headers"].contains("x-authentik-csrf"));
  EXPECT_EQ(reqs[3]["headers"]["cookie"], "sid=s1");
}

TEST(IdentityPeer, FlowRequestFailuresAndRedirectChallenges) {
  Peer p;
  auto client = *p.identity->build_flow_client();
  CookieJar jar;
  const std::string exec = p.stub.origin() + "/api/v3/flows/executor/f/";
  // The five replies are consumed in order by the five calls below.
  p.script("/api/v3/flows/executor/f/",
           Json::array({{{"status", 403}, {"body", ""}},
                        {{"status", 200}, {"body", "not json"}},
                        {{"status", 302}, {"headers", Json::array({Json::array({"Location", "/if/flow/next/?q=1"})})}},
                        {{"status", 302}, {"headers", Json::array({Json::array({"Location", "/" + std::string(89, 'p')})})}},
                        {{"status", 500}, {"body", "boom"}}}));
  // A non-2xx reply shows method, full URL, status and body. The body is empty here, so the text
  // ends in ": ".
  EXPECT_EQ(p.run(p.identity->executor_get(client, jar, exec)).error().display(),
            fmt::format("Login failed: GET {} failed (403): ", exec));
  // A 200 reply whose body is not JSON is reported as "Empty response from flow executor".
  EXPECT_EQ(p.run(p.identity->executor_get(client, jar, exec)).error().display(),
            "Login failed: Empty response from flow executor");
  // A 302 from the executor is not a failure. It becomes a redirect challenge whose "to" is
  // resolved against the origin and whose component is xak-flow-redirect.
  auto redirect = p.run(p.identity->executor_post(client, jar, exec, Json::object()));
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(*redirect, (Json{{"type", "redirect"}, {"to", p.stub.origin() + "/if/flow/next/?q=1"},
                             {"component", "xak-flow-redirect"}}));
  // The logged line leaves out the query ?q=1, while the returned "to" keeps it.
  EXPECT_TRUE(p.saw(fmt::format("[auth] POST 302 -> {}/if/flow/next/", p.stub.origin())));
  auto long_one = p.run(p.identity->executor_post(client, jar, exec, Json::object()));
  ASSERT_TRUE(long_one.ok());
  EXPECT_EQ((*long_one)["to"], p.stub.origin() + "/" + std::string(89, 'p'));
  // The origin plus 89 letters is longer than 80 characters. The log keeps the first 80, while
  // "to" keeps the whole URL.
  EXPECT_TRUE(p.saw("[auth] POST 302 -> " + (p.stub.origin() + "/" + std::string(89, 'p')).substr(0, 80)));
  EXPECT_EQ(p.run(p.identity->executor_post(client, jar, exec, Json::object())).error().display(),
            fmt::format("Login failed: POST {} failed (500): boom", exec));
}

TEST(IdentityPeer, ResolvingTheFlowOfTheAuthorizeUrl) {
  Peer p;
  auto client = *p.identity->build_flow_client();
  // Builds the authorize URL and its state for the stub's origin and the test client id.
  auto pkce = new_pkce_request(p.stub.origin(), kClient);
  CookieJar jar;
  // The stand-in's authorize answers with a relative flow page: no second GET.
  auto flow = p.run(p.identity->resolve_flow_url(client, jar, pkce.authorize_url, pkce.state));
  ASSERT_TRUE(flow.ok()) << flow.error().display();
  EXPECT_EQ(flow->kind, FlowStart::Kind::ExecutorUrl);
  // The result is the executor URL of the default authentication flow with a next parameter.
  EXPECT_EQ(flow->value.rfind(p.stub.origin() + "/api/v3/flows/executor/default-authentication-flow/?next=", 0), 0u)
      << flow->value;
  EXPECT_EQ(p.requests().size(), 1u);

  auto hop = [](const std::string& to) {
    return Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", to})})}};
  };
  // A redirect straight to the app's callback yields a Code result. The code is percent-decoded,
  // so %2B becomes +, and the state matches "s".
  p.script("/r/", Json::array({hop("korvanehub://callback?code=abc%2B1&state=s")}));
  auto code = p.run(p.identity->resolve_flow_url(client, jar, p.stub.origin() + "/r/", "s"));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->kind, FlowStart::Kind::Code);
  EXPECT_EQ(code->value, "abc+1");

  // A 200 reply is neither a flow page nor a code, so resolve_flow_url fails with its status.
  p.script("/plain/", Json::array({{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(p.run(p.identity->resolve_flow_url(client, jar, p.stub.origin() + "/plain/", "s")).error().display(),
            "Login failed: Unexpected response: 200");

  // Six redirects back to /loop/ keep the stub answering with 302 until resolve_flow_url gives up.
  p.script("/loop/", Json::array({hop("/loop/"), hop("/loop/"), hop("/loop/"), hop("/loop/"), hop("/loop/"), hop("/loop/")}));
  EXPECT_EQ(p.run(p.identity->resolve_flow_url(client, jar, p.stub.origin() + "/loop/", "s")).error().display(),
            "Login failed: Could not resolve flow URL");
}

TEST(IdentityPeer, ChasingTheCodeToTheCallback) {
  Peer p;
  auto client = *p.identity->build_flow_client();
  CookieJar jar;
  // A start URL that already is the callback gives its code without sending any request.
  auto at_callback = p.run(p.identity->chase_code(client, jar, "korvanehub://callback?code=c1&state=s", "s"));
  ASSERT_TRUE(at_callback.ok());
  EXPECT_EQ(*at_callback, "c1");
  EXPECT_TRUE(p.requests().empty());

  auto hop = [](const std::string& to) {
    return Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", to})})}};
  };
  // The chain goes /c/ to /d/ and then to an outside URL carrying c2. The chase stops at the first
  // Location with a code, so that outside host is never contacted.
  p.script("/c/", Json::array({hop("/d/?x=secret")}));
  p.script("/d/", Json::array({hop("https://elsewhere.test/cb?code=c2")}));
  auto far = p.run(p.identity->chase_code(client, jar, p.stub.origin() + "/c/", "s"));
  ASSERT_TRUE(far.ok()) << far.error().display();
  EXPECT_EQ(*far, "c2");
  EXPECT_TRUE(p.saw("[auth] code-chase step 0: status=302"));
  // Logged hops leave out the query, so x=secret does not appear in the log.
  EXPECT_TRUE(p.saw(fmt::format("[auth] code-chase -> {}/d/", p.stub.origin())));
  EXPECT_TRUE(p.saw("[auth] code-chase -> https://elsewhere.test/cb"));

  // The app's callback counts only with the attempt's own state; a code elsewhere needs none.
  EXPECT_EQ(p.run(p.identity->chase_code(client, jar, "korvanehub://callback?code=c1&state=other", "s"))
                .error()
                .display(),
            "Login failed: Callback state does not match");
  // A callback without any state fails the state check, just as a different state does.
  p.script("/h/", Json::array({hop("korvanehub://callback?code=c3")}));
  EXPECT_EQ(p.run(p.identity->chase_code(client, jar, p.stub.origin() + "/h/", "s")).error().display(),
            "Login failed: Callback state does not match");
  // resolve_flow_url applies the same state rule to a callback it reaches.
  p.script("/r2/", Json::array({hop("korvanehub://callback?code=c4&state=forged")}));
  EXPECT_EQ(p.run(p.identity->resolve_flow_url(client, jar, p.stub.origin() + "/r2/", "s")).error().display(),
            "Login failed: Callback state does not match");

  // A callback that carries only an error parameter has no code to return.
  p.script("/e/", Json::array({hop("korvanehub://callback?error=access_denied")}));
  EXPECT_EQ(p.run(p.identity->chase_code(client, jar, p.stub.origin() + "/e/", "s")).error().display(),
            "Login failed: Callback without code");
  p.script("/f/", Json::array({{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(p.run(p.identity->chase_code(client, jar, p.stub.origin() + "/f/", "s")).error().display(),
            "Login failed: Expected redirect with code, got 200 at step 0");
  // Ten queued 302s ensure the stub keeps redirecting until chase_code stops with "Too many
  // redirects".
  Json loop = Json::array();
  for (int i = 0; i < 10; ++i) loop.push_back(hop("/g/"));
  p.script("/g/", loop);
  EXPECT_EQ(p.run(p.identity->chase_code(client, jar, p.stub.origin() + "/g/", "s")).error().display(),
            "Login failed: Too many redirects");
}

TEST(IdentityPeer, ConcurrentRefreshesSendOneGrant) {
  Peer p;
  auto code = p.code_for("v");
  ASSERT_TRUE(p.run(p.identity->exchange_code(code, "v")).ok());
  // The refresh token stored by the sign-in, compared at the end to show that it rotated.
  const auto r0 = *p.store->get_refresh_token();
  // Each co_spawn below gets its own coroutine frame, and all of them go through the one shared
  // gate.
  auto refresh = [&]() -> asio::awaitable<AuthResult<TokenPair>> { co_return co_await refresh_tokens(*p.identity, p.gate); };
  std::vector<std::future<AuthResult<TokenPair>>> all;
  // The eight refreshes run concurrently on the engine's runtime. Each future is read afterwards.
  for (int i = 0; i < 8; ++i) all.push_back(asio::co_spawn(p.engine.rt.executor(), refresh(), asio::use_future));
  std::set<std::string> tokens;
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().display();
    tokens.insert(r->access_token);
  }
  // All eight return the same access token from one grant, and the stub detected no reuse of a
  // spent refresh token. The other callers took the just-rotated tokens, as the log line shows.
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(p.control("stats")["refresh_grants"], 1);
  EXPECT_EQ(p.control("stats")["reuse_detected"], 0);
  EXPECT_NE(*p.store->get_refresh_token(), r0);
  EXPECT_TRUE(p.saw("[auth] refresh: taking tokens rotated moments ago"));

  // 31 s later a grant is sent again although the token is still good.
  p.clock.advance(31s);
  ASSERT_TRUE(p.run(refresh_tokens(*p.identity, p.gate)).ok());
  EXPECT_EQ(p.control("stats")["refresh_grants"], 2);
  // 10 s after that, with a token that expires within 300 s: a grant too.
  p.clock.advance(10s);
  ASSERT_TRUE(p.store->save_access_token(token_expiring_in(p.clock, 300)).ok());
  ASSERT_TRUE(p.run(refresh_tokens(*p.identity, p.gate)).ok());
  EXPECT_EQ(p.control("stats")["refresh_grants"], 3);
}

TEST(IdentityPeer, AFailedGrantTakesTokensAnotherSignInStored) {
  Peer p;
  ASSERT_TRUE(p.store->save_refresh_token("spent").ok());
  const std::string fresh = token_expiring_in(p.clock, 3600);
  // The grant fails while a sign-in stores new tokens.
  p.script("/application/o/token/", Json::array({{{"status", 400}, {"body", "no"}, {"delay_ms", 300}}}));
  // The refresh runs on the runtime while this thread, 100 ms in, stores tokens as a sign-in
  // would. refresh_tokens then returns those tokens instead of the failure.
  auto f = asio::co_spawn(p.engine.rt.executor(), refresh_tokens(*p.identity, p.gate), asio::use_future);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.store->save_access_token(fresh).ok());
  ASSERT_TRUE(p.store->save_refresh_token("from-sign-in").ok());
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->access_token, fresh);

  Peer q;
  // With an empty store the refresh fails as "Not authenticated" without sending any request.
  EXPECT_EQ(q.run(refresh_tokens(*q.identity, q.gate)).error().display(), "Not authenticated");
  EXPECT_TRUE(q.requests().empty());
}

TEST(IdentityPeer, StatusCheckRenewsOnceAndKeepsTheSessionOffline) {
  {  // 503 from user info counts as a refusal: one renewal.
    Peer p;
    ASSERT_TRUE(p.run(p.identity->exchange_code(p.code_for("v"), "v")).ok());
    // After a real sign-in, user info answers 503. check_status treats that as a refusal, renews
    // once and stays Authenticated.
    p.script("/application/o/userinfo/", Json::array({{{"status", 503}, {"body", ""}}}));
    auto st = p.run(check_status(*p.identity, p.gate));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, AuthStatus::Kind::Authenticated);
    EXPECT_EQ(p.control("stats")["refresh_grants"], 1);
    EXPECT_TRUE(p.saw("[auth] token rejected (Network error: Userinfo: 503 Service Unavailable), trying refresh..."));
    EXPECT_TRUE(p.saw("[auth] refresh succeeded"));
  }
  {  // Refused and no refresh token: unauthenticated, the refused token stays.
    Peer p;
    // The stored access token has no refresh token beside it. The renewal fails, the status is
    // Unauthenticated, and the refused token is kept.
    ASSERT_TRUE(p.store->save_access_token("refused").ok());
    auto st = p.run(check_status(*p.identity, p.gate));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->kind, AuthStatus::Kind::Unauthenticated);
    EXPECT_TRUE(p.saw("[auth] refresh REJECTED: Not authenticated"));
    EXPECT_EQ(p.store->get_access_token(), "refused");
  }
  {  // Offline: the cached profile while exp lies ahead; without one, the Offline failure.
    Peer p;
    // With the stub stopped, every request fails to connect and is Offline.
    p.stub.stop();
    const std::string live = token_expiring_in(p.clock, 600);
    ASSERT_TRUE(p.store->save_access_token(live).ok());
    auto none = p.run(check_status(*p.identity, p.gate));
    ASSERT_FALSE(none.ok());
    // Offline with no cached profile: check_status fails instead of reporting a session.
    EXPECT_EQ(none.error().display(), "Offline: auth server unreachable and no cached session");
    ASSERT_TRUE(p.store->save_user_info({"e", "n", std::nullopt}).ok());
    auto kept = p.run(check_status(*p.identity, p.gate));
    ASSERT_TRUE(kept.ok());
    // Offline with a cached profile and exp 600 s ahead: the cached token and profile count as
    // authenticated.
    EXPECT_EQ(*kept, AuthStatus::authenticated(live, {"e", "n", std::nullopt}));
    // 601 s moves the wall clock past exp, so the offline session ends as Unauthenticated.
    p.clock.set_wall(p.clock.wall() + 601s);
    auto gone = p.run(check_status(*p.identity, p.gate));
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->kind, AuthStatus::Kind::Unauthenticated);
    // The refresh grant offline as well (token refused first is covered above).
    std::lock_guard lock(p.lines_mutex);
    // The store's first log line names only the length of the saved token, not its text.
    EXPECT_EQ(p.lines[0], "[auth:keychain] save_access_token (len=" + std::to_string(live.size()) + ")");
  }
}

}  // namespace
}  // namespace korvane::plugins::auth
