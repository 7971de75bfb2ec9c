// The http plugin against Python servers on loopback ports the system picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell;
using namespace korvane::shell::plugins;
using namespace korvane::shell::plugins::testing;

namespace {

// The loopback entry of the page's list.
UrlScopeSource loopback_list() {
  // The single allow pattern admits http URLs on a 127.x.y.z host with any port and path.
  // localhost by name, https and 10.x hosts fall outside it, which the scope test below relies on.
  std::vector<Json> allow = {Json{{"url", R"(http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):*/**)"}}};
  // The Invoke is ignored and every call gets the same Pattern scope, with this allow list and an
  // empty second list.
  return [allow](const Invoke&) -> base::Result<UrlScope> { return UrlScope(UrlScope::Rule::Pattern, CallScope{allow, {}}); };
}

// Each test gets a fresh harness holding only the http plugin, and a Python server named "first",
// a name that echo replies report in their "server" field.
struct HttpFixture : ::testing::Test {
  void SetUp() override {
    HttpClientSettings settings;
    // The fixture's buffer_limit is copied into the settings so the streaming test can bound piece
    // sizes by the same value.
    settings.buffer_limit = buffer_limit;
    h.add(make_http_plugin(settings, loopback_list(), std::make_shared<ResourceTable>()));
    h.setup();
    // A port of 0 means python3 never came up. The ASSERT in SetUp ends the test before any
    // request is made.
    ASSERT_NE(server.port(), 0) << "python3 did not start";
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

  // fetch + fetch_send; answers the reply of fetch_send, or the failure of either.
  Reply send(Json config, std::uint64_t* rid_out = nullptr) {
    // fetch only registers the request and answers its rid. If it fails, for example on scope or a
    // bad header, that failure is returned and fetch_send never runs.
    auto rid = h.call("plugin:http|fetch", Json{{"clientConfig", config}});
    if (rid.kind != Reply::Kind::Json) return rid;
    if (rid_out) *rid_out = rid.json.get<std::uint64_t>();
    return h.call("plugin:http|fetch_send", Json{{"rid", rid.json}});
  }

  // Reads the whole body by fetch_read_body.
  std::string body(std::uint64_t rid, std::size_t* largest = nullptr) {
    std::string out;
    for (;;) {
      auto r = h.call("plugin:http|fetch_read_body", Json{{"rid", rid}});
      // Each Raw reply ends in a flag byte: "abc\x01" appends "abc" and reads again, while
      // "de\x00" appends "de" and stops. A non-Raw or empty reply records a failure and returns
      // what was read so far.
      if (r.kind != Reply::Kind::Raw || r.raw.empty()) {
        ADD_FAILURE() << "read_body: " << r.message;
        return out;
      }
      bool more = r.raw.back() == 1;
      out.append(r.raw.begin(), r.raw.end() - 1);
      // Tracks the largest payload without its flag byte, so the caller can compare it against the
      // buffer.
      if (largest) *largest = std::max(*largest, r.raw.size() - 1);
      if (!more) return out;
    }
  }

  // 64 KiB, far below the 1 MiB default, so a large body forces many pause and resume cycles.
  std::size_t buffer_limit = 64 * 1024;
  Harness h;
  // Port 0 lets the system pick a free port.
  PyServer server{"127.0.0.1", 0, "first"};
};

// Answers the value of the first pair whose name matches exactly, case included, or JSON null when
// no pair matches; the tests compare that null against nullptr.
Json header_value(const Json& pairs, std::string_view name) {
  for (const auto& p : pairs)
    if (p[0].get<std::string>() == name) return p[1];
  return nullptr;
}

}  // namespace

TEST_F(HttpFixture, SendsTheRequestAndAnswersTheHead) {
  std::uint64_t rid = 0;
  // The lowercase method comes back as "POST" in the echo. The data bytes 104, 105, 0 and 255 are
  // expected back as "hi", a NUL and the UTF-8 pair C3 BF, five bytes in all.
  auto r = send(Json{{"method", "post"},
                     {"url", base() + "/echo?x=1"},
                     {"headers", {{"X-Token", "abc"}, {"Content-Type", "text/plain"}}},
                     {"data", {104, 105, 0, 255}}},
                &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(r.json["status"], 200);
  EXPECT_EQ(r.json["statusText"], "OK");
  EXPECT_EQ(r.json["url"], base() + "/echo?x=1");
  EXPECT_EQ(r.json["rid"], rid);
  // Repeated headers stay separate, in order.
  int multi = 0;
  for (const auto& p : r.json["headers"])
    if (p[0] == "X-Multi") {
      EXPECT_EQ(p[1], multi++ == 0 ? "a" : "b");
    }
  // Exactly two separate X-Multi entries, "a" then "b", and not one joined value.
  EXPECT_EQ(multi, 2);

  auto echo = Json::parse(body(rid));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echo["body"], std::string("hi\0\xc3\xbf", 5));
  EXPECT_EQ(header_value(echo["headers"], "X-Token"), "abc");
  EXPECT_EQ(header_value(echo["headers"], "Content-Type"), "text/plain");
  EXPECT_EQ(header_value(echo["headers"], "Expect"), nullptr);
  // The body was read to its end, so the request is gone.
  EXPECT_EQ(h.call("plugin:http|fetch_read_body", Json{{"rid", rid}}).message, fmt::format("resource id {} is invalid", rid));
}

TEST_F(HttpFixture, FramingHeadersComeFromTheClient) {
  std::uint64_t rid = 0;
  // The caller's Host, Content-Length and Transfer-Encoding must not reach the server: Host
  // becomes the real address, the length comes from the four data bytes, and chunked framing is
  // dropped.
  auto r = send(Json{{"method", "POST"},
                     {"url", base() + "/echo"},
                     {"headers", {{"Host", "printer.example"}, {"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}}},
                     {"data", "four"}},
                &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  auto echo = Json::parse(body(rid));
  EXPECT_EQ(header_value(echo["headers"], "Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(header_value(echo["headers"], "Content-Length"), "4");
  EXPECT_EQ(header_value(echo["headers"], "Transfer-Encoding"), nullptr);
  EXPECT_EQ(echo["body"], "four");

  // A value carrying CRLF and a name with a space are both refused with a Failure.
  for (Json headers : {Json{{"X-A", "1\r\nX-Injected: 1"}}, Json{{"Bad Name", "1"}}}) {
    auto bad = send(Json{{"url", base() + "/echo"}, {"headers", headers}});
    EXPECT_EQ(bad.kind, Reply::Kind::Failure) << headers.dump();
  }
  // TRACE is refused by name before anything is sent.
  EXPECT_EQ(send(Json{{"method", "TRACE"}, {"url", base() + "/echo"}}).message, "method TRACE is not allowed");
}

TEST_F(HttpFixture, StreamsALargeBodyThroughASmallBuffer) {
  // The extra 123 bytes keep the size off any multiple of a power-of-two buffer, so the last piece
  // is a short one.
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 123;
  std::uint64_t rid = 0;
  auto r = send(Json{{"url", fmt::format("{}/big?n={}", base(), kSize)}}, &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  std::size_t largest = 0;
  auto data = body(rid, &largest);
  ASSERT_EQ(data.size(), kSize);
  // The stride 4093 is odd, so over the roughly 2049 samples the offsets hit every residue mod
  // 256; each sampled byte must equal its offset mod 256.
  for (std::size_t i = 0; i < data.size(); i += 4093)
    ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 256) << "at " << i;
  // No piece is larger than the client's buffer and one write of libcurl's, so the transfer paused
  // and resumed instead of holding the body.
  EXPECT_LE(largest, buffer_limit + 16 * 1024);
}

TEST_F(HttpFixture, ScopeRefusesBeforeAnythingIsSent) {
  // Refused at fetch time: localhost by name, the https scheme, a 10.x host and a string that is
  // not a URL. Each message repeats the URL verbatim.
  for (const char* url : {"http://localhost:8081/echo", "https://127.0.0.1/echo", "http://10.0.0.1/", "not a url"}) {
    auto r = h.call("plugin:http|fetch", Json{{"clientConfig", {{"url", url}}}});
    EXPECT_EQ(r.message, fmt::format("url not allowed on the configured scope: {}", url));
  }
  EXPECT_EQ(h.call("plugin:http|fetch", Json{{"clientConfig", {{"method", "GET"}}}}).message,
            "invalid args `clientConfig` for command `plugin:http|fetch`: missing field `url`");
  // A rid that was never handed out fails fetch_send the same way a consumed one does.
  EXPECT_EQ(h.call("plugin:http|fetch_send", Json{{"rid", 777}}).message, "resource id 777 is invalid");
}

TEST_F(HttpFixture, RedirectsAreFollowedByOurOwnLoop) {
  // A second server on its own port is another origin, and its echo reports "second".
  PyServer second{"127.0.0.1", 0, "second"};
  auto to_second = fmt::format("http://127.0.0.1:{}/echo", second.port());
  // A 303 turns a POST into a GET; a hop to another origin loses the Authorization header.
  std::uint64_t rid = 0;
  auto r = send(Json{{"method", "POST"},
                     {"url", fmt::format("{}/redirect?code=303&to={}", base(), to_second)},
                     {"headers", {{"Authorization", "Bearer t0ken"}, {"X-Keep", "1"}}},
                     {"data", "payload"}},
                &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  // The head's url is the final address after the redirect, not the one requested.
  EXPECT_EQ(r.json["url"], to_second);
  auto echo = Json::parse(body(rid));
  EXPECT_EQ(echo["server"], "second");
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(header_value(echo["headers"], "Authorization"), nullptr);
  EXPECT_EQ(header_value(echo["headers"], "X-Keep"), "1");

  // A 307 to the same origin keeps method, body and credentials.
  r = send(Json{{"method", "PUT"},
                {"url", base() + "/redirect?code=307&to=/echo"},
                {"headers", {{"Authorization", "Bearer t0ken"}}},
                {"data", "payload"}},
           &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  echo = Json::parse(body(rid));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"], "payload");
  EXPECT_EQ(header_value(echo["headers"], "Authorization"), "Bearer t0ken");

  // A hop out of the scope is refused, and so is a hop beyond the limit.
  EXPECT_EQ(send(Json{{"url", base() + "/redirect?to=http://10.1.2.3/x"}}).message,
            "url not allowed on the configured scope: http://10.1.2.3/x");
  // A redirect to a file: URL is checked against the same scope and refused.
  EXPECT_EQ(send(Json{{"url", base() + "/redirect?to=file:///etc/passwd"}}).message,
            "url not allowed on the configured scope: file:///etc/passwd");
  // With maxRedirections 0, even one hop fails.
  EXPECT_EQ(send(Json{{"url", base() + "/redirect?to=/echo"}, {"maxRedirections", 0}}).message, "too many redirects");
}

TEST_F(HttpFixture, CancelStopsTheRequestAndTheBody) {
  // rid stays a Json value here, which is why the expected message converts it with get<int>().
  auto rid = h.call("plugin:http|fetch", Json{{"clientConfig", {{"url", base() + "/echo"}}}}).json;
  EXPECT_EQ(h.call("plugin:http|fetch_cancel", Json{{"rid", rid}}).kind, Reply::Kind::Json);
  EXPECT_EQ(h.call("plugin:http|fetch_send", Json{{"rid", rid}}).message, fmt::format("resource id {} is invalid", rid.get<int>()));

  std::uint64_t big = 0;
  // 50,000,000 bytes is far beyond the 64 KiB buffer, so the transfer is still in progress when
  // the body is cancelled after one read.
  auto r = send(Json{{"url", base() + "/big?n=50000000"}}, &big);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(h.call("plugin:http|fetch_read_body", Json{{"rid", big}}).kind, Reply::Kind::Raw);
  EXPECT_EQ(h.call("plugin:http|fetch_cancel_body", Json{{"rid", big}}).kind, Reply::Kind::Json);
  EXPECT_EQ(h.call("plugin:http|fetch_read_body", Json{{"rid", big}}).message, fmt::format("resource id {} is invalid", big));
  // The client still serves new requests afterwards.
  EXPECT_EQ(send(Json{{"url", base() + "/echo"}}).json["status"], 200);
}

TEST_F(HttpFixture, LoopbackNeverGoesThroughTheProxy) {
  base::testing::EnvOverride env;
  // Nothing listens on port 1: a request through this proxy fails.
  env.set("http_proxy", "http://127.0.0.1:1");
  env.set("HTTP_PROXY", "http://127.0.0.1:1");
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  std::uint64_t rid = 0;
  auto r = send(Json{{"url", base() + "/echo"}}, &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  // Reaching "first" shows the request went straight to the server.
  EXPECT_EQ(Json::parse(body(rid))["server"], "first");
}

TEST_F(HttpFixture, ConnectionFailureIsAReply) {
  // A port nobody listens on: bind one, learn its number, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // connectTimeout limits how long the failed connection attempt can wait.
  auto r = send(Json{{"url", fmt::format("http://127.0.0.1:{}/echo", ntohs(addr.sin_port))}, {"connectTimeout", 2000}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  // The failure carries some message; its text is not checked.
  EXPECT_FALSE(r.message.empty());
}
