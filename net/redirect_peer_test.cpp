// Our own redirect loop against two loopback servers: each hop checked by the caller, the
// method rules browsers follow, credentials kept to their origin, Set-Cookie of every hop.
#include <nlohmann/json.hpp>

#include "net/peer_support.h"

using namespace korvane;
using namespace korvane::net;
using namespace korvane::net::testing;
using Json = nlohmann::json;

namespace {

// Each test gets a fresh engine and two servers named "first" and "second". Their echo replies
// report which one answered.
struct Redirects : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(first.port(), 0);
    ASSERT_NE(second.port(), 0);
  }
  Request following(const std::string& url) {
    auto r = get(url);
    r.options.redirects.follow = true;
    r.options.redirects.max_hops = 5;
    // The check records every hop as "status target" and refuses any target whose path is
    // /forbidden, quoting the raw Location.
    r.options.redirects.check = [this](const Hop& hop) -> base::Status {
      hops.push_back(fmt::format("{} {}", hop.status, hop.to.href()));
      if (hop.to.path == "/forbidden") return base::err(fmt::format("not allowed: {}", hop.location));
      return {};
    };
    return r;
  }
  std::string to(const TestServer& s, const std::string& path) { return s.url(path); }
  // Builds a URL on the first server that answers with status `code` and a Location of `target`;
  // `extra` adds query parameters.
  std::string via(const std::string& target, int code = 302, const std::string& extra = "") {
    return first.url(fmt::format("/redirect?code={}&to={}{}", code, target, extra));
  }
  // Reads the whole body and parses it as the echo server's JSON, or gives null after recording a
  // failure.
  Json echo(SendResult& sent) {
    EXPECT_TRUE(sent.ok()) << sent.error.message;
    if (!sent.ok()) return nullptr;
    return Json::parse(engine.run(body_text(*sent.response)));
  }

  Engine engine;
  TestServer first{"first"}, second{"second"};
  std::vector<std::string> hops;
};

// Looks up a header among the echo's name-value pairs by exact name, giving null when it is
// absent.
Json header(const Json& echo, std::string_view name) {
  for (const auto& p : echo["headers"])
    if (p[0].get<std::string>() == name) return p[1];
  return nullptr;
}

}  // namespace

TEST_F(Redirects, EveryHopIsCheckedAndTheFinalUrlAnswers) {
  // first -> first -> second
  auto hop2 = first.url("/redirect?code=307&to=" + second.url("/echo"));
  // The outer redirect carries an encoded relative Location. The first hop therefore stays on the
  // first server, and only the 307 from there leads to second.
  auto sent = engine.send(following(first.url("/redirect?code=301&to=/redirect%3Fcode%3D307%26to%3D" + second.url("/echo"))));
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  EXPECT_EQ(sent.response->head().url.href(), second.url("/echo"));
  // The check sees each target as a resolved URL, the relative one included.
  EXPECT_EQ(hops, (std::vector<std::string>{"301 " + hop2, "307 " + second.url("/echo")}));
  EXPECT_EQ(echo(sent)["server"], "second");

  // The check refuses with its own text; the error names the hop that answered.
  sent = engine.send(following(via("/forbidden")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Redirect);
  EXPECT_EQ(sent.error.message, "not allowed: /forbidden");
  // The error's URL is the page that sent the refused redirect, not its target.
  EXPECT_EQ(sent.error.url.path, "/redirect");
}

TEST_F(Redirects, MethodRulesAndCredentials) {
  struct Case {
    int code;
    const char* method;
    bool cross_origin;
    const char* method_seen;
    const char* body_seen;
    bool authorization_seen;
  } cases[] = {
      {303, "POST", true, "GET", "", false},
      {302, "POST", false, "GET", "", true},
      {301, "PUT", false, "PUT", "payload", true},
      {307, "PUT", false, "PUT", "payload", true},
      {308, "POST", true, "POST", "payload", false},
  };
  // Each case sends a body, credentials, a content header and an unrelated header, then looks at
  // what the final server received.
  for (const auto& c : cases) {
    auto target = c.cross_origin ? second.url("/echo") : "/echo";
    auto r = following(via(target, c.code));
    r.method = c.method;
    r.body = "payload";
    r.headers = {{"Authorization", "Bearer t0ken"}, {"Content-Type", "text/plain"}, {"X-Keep", "1"}};
    auto sent = engine.send(r);
    auto e = echo(sent);
    const auto label = fmt::format("{} {}", c.code, c.method);
    EXPECT_EQ(e["server"], c.cross_origin ? "second" : "first") << label;
    EXPECT_EQ(e["method"], c.method_seen) << label;
    EXPECT_EQ(e["body"], c.body_seen) << label;
    // Authorization is expected to survive only when the hop stays on the first server's origin.
    EXPECT_EQ(header(e, "Authorization") != nullptr, c.authorization_seen) << label;
    // Content-Type should arrive exactly when the body did, since turning the request into a GET
    // strips content headers.
    EXPECT_EQ(header(e, "Content-Type") != nullptr, std::string(c.body_seen) == "payload") << label;
    // A header that is neither content- nor origin-bound passes every hop unchanged.
    EXPECT_EQ(header(e, "X-Keep"), "1") << label;
  }
}

TEST_F(Redirects, LimitsAndLocationsThatDoNotResolve) {
  // Five hops are allowed, the sixth is one too many.
  std::string url = first.url("/echo");
  // Five wrappers around the echo URL make five hops, exactly max_hops.
  for (int i = 0; i < 5; ++i) url = first.url("/redirect?to=" + url);
  auto ok = engine.send(following(url));
  EXPECT_TRUE(ok.ok()) << ok.error.message;
  // One more wrapper makes six hops, which fails before the check is consulted.
  auto too_many = engine.send(following(first.url("/redirect?to=" + url)));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error.message, "too many redirects");

  auto bad = following(via("http://%5B::"));
  auto failed = engine.send(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.message, "invalid redirect location http://[::");
  // With this flag the same bad Location ends the loop with the 302 as the reply.
  bad.options.redirects.unresolvable_is_reply = true;
  auto replied = engine.send(bad);
  ASSERT_TRUE(replied.ok()) << replied.error.message;
  EXPECT_EQ(replied.response->head().status, 302);

  // A scheme the engine does not speak ends the loop even when the check lets it through.
  auto ftp = engine.send(following(via("ftp://127.0.0.1/x")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error.message, "unsupported URL scheme ftp");

  // Without a policy a redirect is the reply.
  auto plain = engine.send(get(via("/echo")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.response->head().status, 302);
  EXPECT_EQ(plain.response->head().header("location"), "/echo");
}

// The cookie query parameter makes the first server's redirect set a cookie. The test expects it
// to be kept along with the cookies from the final page, each tagged with the URL that set it.
TEST_F(Redirects, CookiesOfEveryHopAreCollected) {
  auto sent = engine.send(following(via(second.url("/cookies"), 302, "&cookie=hop%3D1")));
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  const auto& cookies = sent.response->cookies();
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].value, "hop=1");
  EXPECT_EQ(cookies[0].url.port, first.port());
  EXPECT_EQ(cookies[1].value, "sid=1; Path=/");
  EXPECT_EQ(cookies[1].url.port, second.port());
}

// A streamed body is consumed by the first send. A 307 that would resend it must fail, while a 303
// turns the request into a GET that needs no body.
TEST_F(Redirects, AStreamedBodyIsNotSentTwice) {
  for (int code : {307, 303}) {
    auto source = std::make_shared<ScriptedSource>();
    source->push("streamed");
    source->end();
    auto r = following(via("/echo", code));
    r.method = "PUT";
    r.source = source;
    auto sent = engine.send(r);
    if (code == 307) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error.kind, ErrorKind::Redirect);
      EXPECT_EQ(sent.error.message, "the request body cannot be sent again after a redirect");
    } else {
      EXPECT_EQ(echo(sent)["method"], "GET");
    }
  }
}
