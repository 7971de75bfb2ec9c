// The page's fetch against printer-host stand-ins on fixed ports. The servers listen on a
// documentation address inside a network namespace this binary makes for itself, so the fixed
// ports collide with nothing and nothing leaves the machine.
#include <sched.h>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell;
using namespace korvane::shell::plugins;
using namespace korvane::shell::plugins::testing;

namespace {

// Set by `main` only when the namespace and both ip commands succeeded; each fixture test skips
// otherwise.
bool g_namespace = false;
constexpr const char* kHost = "198.51.100.7";

// The page's list, with this test's hub and identity hosts.
UrlScopeSource page_list() {
  std::vector<Json> allow;
  for (const char* p : {
           "https://hub.korvane.test/**",
           "https://id.korvane.test/**",
           "http://*:7125/**",
           "http://*:7200/**",
           "http://*:1984/**",
           "http://*:8080/**",
           "http://100.64.*/**",
           "http://100.64.*:*/**",
           R"(http://(10\.\d{1,3}\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(172\.(?:1[6-9]|2[0-9]|3[01])\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(192\.168\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(100\.(?:6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.\d{1,3}\.\d{1,3}):*/**)",
       })
    allow.push_back(Json{{"url", p}});
  // The source ignores the call and always gives a `Pattern` scope with these entries and an empty
  // second list.
  return [allow](const Invoke&) -> base::Result<UrlScope> { return UrlScope(UrlScope::Rule::Pattern, CallScope{allow, {}}); };
}

struct PrinterHosts : ::testing::Test {
  void SetUp() override {
    if (!g_namespace) GTEST_SKIP() << "needs root for a network namespace of its own";
    printer = std::make_unique<PyServer>(kHost, 7125, "printer");
    other = std::make_unique<PyServer>(kHost, 9000, "other");
    // The scope checks depend on the exact ports, so a server bound elsewhere fails setup.
    ASSERT_EQ(printer->port(), 7125);
    ASSERT_EQ(other->port(), 9000);
    // The plugin gets default client settings and its own resource table; `h.setup()` runs the
    // plugin's `setup`, which creates its client.
    h.add(make_http_plugin({}, page_list(), std::make_shared<ResourceTable>()));
    h.setup();
  }

  // `fetch` checks the URL and returns a rid. A non-JSON reply, such as a scope refusal, comes
  // back unchanged so a test can read its message. The rid is stored before the send.
  Reply send(const std::string& url, std::uint64_t* rid = nullptr) {
    auto r = h.call("plugin:http|fetch", Json{{"clientConfig", {{"url", url}}}});
    if (r.kind != Reply::Kind::Json) return r;
    if (rid) *rid = r.json.get<std::uint64_t>();
    return h.call("plugin:http|fetch_send", Json{{"rid", r.json}});
  }
  // Each raw reply ends with a flag byte, 1 for more and 0 for the end; the bytes before it are
  // appended, and the whole is parsed at the end. A failure reply gives null.
  Json echo(std::uint64_t rid) {
    std::string out;
    for (;;) {
      auto r = h.call("plugin:http|fetch_read_body", Json{{"rid", rid}});
      if (r.kind != Reply::Kind::Raw) return nullptr;
      out.append(r.raw.begin(), r.raw.end() - 1);
      if (r.raw.back() == 0) return Json::parse(out);
    }
  }

  std::unique_ptr<PyServer> printer, other;
  Harness h;
};

}  // namespace

TEST_F(PrinterHosts, PortOfAPrinterHostIsAllowedAndAnotherIsNot) {
  std::uint64_t rid = 0;
  auto r = send(fmt::format("http://{}:7125/echo", kHost), &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(echo(rid)["server"], "printer");

  auto refused = fmt::format("http://{}:9000/echo", kHost);
  // Refused by `fetch` itself, before any connection is made.
  EXPECT_EQ(send(refused).message, "url not allowed on the configured scope: " + refused);
}

TEST_F(PrinterHosts, RedirectToARefusedPortIsRefusedAtTheHop) {
  auto target = fmt::format("http://{}:9000/echo", kHost);
  // The first URL is allowed, but the server's redirect to port 9000 is refused at that hop, and
  // the message names the hop's URL.
  auto r = send(fmt::format("http://{}:7125/redirect?to={}", kHost, target));
  EXPECT_EQ(r.message, "url not allowed on the configured scope: " + target);

  std::uint64_t rid = 0;
  // The relative target resolves against the same host and port; the reply's `url` is where the
  // chain ended.
  r = send(fmt::format("http://{}:7125/redirect?to=/echo", kHost), &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(r.json["url"], fmt::format("http://{}:7125/echo", kHost));
  EXPECT_EQ(echo(rid)["server"], "printer");
}

TEST_F(PrinterHosts, OtherHostsGoThroughTheEnvironmentProxy) {
  // Port 0 lets the server take a free port on loopback inside the namespace.
  PyServer proxy{"127.0.0.1", 0, "proxy"};
  ASSERT_NE(proxy.port(), 0);
  base::testing::EnvOverride env;
  env.set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  // Both spellings are cleared so nothing exempts `kHost` from the proxy, which is not a loopback
  // host.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  std::uint64_t rid = 0;
  auto url = fmt::format("http://{}:7125/echo", kHost);
  auto r = send(url, &rid);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  auto seen = echo(rid);
  EXPECT_EQ(seen["server"], "proxy");
  EXPECT_EQ(seen["path"], url);  // the absolute form a proxy receives
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so every later thread and child shares the namespace.
  if (::unshare(CLONE_NEWNET) == 0) {
    // Loopback is brought up and `kHost` added to it so the servers can bind there; either command
    // failing leaves `g_namespace` false.
    g_namespace = run_tool({"ip", "link", "set", "lo", "up"}) == 0 &&
                  run_tool({"ip", "addr", "add", std::string(kHost) + "/32", "dev", "lo"}) == 0;
  }
  return RUN_ALL_TESTS();
}
