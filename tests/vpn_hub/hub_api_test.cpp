// The hub's device API against the HTTPS stand-in of hub.py (a test authority made per run):
// what goes on the wire, how each reply is read, the redirect rules for the bearer token and
// the time limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/vpn/hub_api.h"

namespace korvane::plugins::vpn {
namespace {

namespace asio = boost::asio;
using base::json::Json;

constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJlLXNlY3JldA";
constexpr const char* kMac = "0A:1B:2C:3D:4E:5F";
constexpr const char* kConfig =
    R"({"server_public_key":"SERVERKEY","server_endpoint":"vpn.korvane.test:51820","client_ip":"100.64.0.7",)"
    R"("allowed_ips":["10.0.0.0/24"],"mtu":1420})";

// hub.py, driven over its standard input and output; killed when this goes away. Its test
// authority lives in a folder of this object's, which goes even though the stand-in is killed.
class StandIn {
 public:
  StandIn() {
    const std::string folder = folder_.root().string();
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execlp("python3", "python3", KORVANE_VPN_HUB_STAND_IN, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    info_ = Json::parse(line(), nullptr, false);
  }
  ~StandIn() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return info_.is_object() && info_.contains("hub"); }
  std::string ca() const { return info_["ca"].get<std::string>(); }
  std::string origin(const char* server) const {
    return fmt::format("{}://127.0.0.1:{}", std::string(server) == "plain" ? "http" : "https",
                       info_[server].get<int>());
  }

  void script(const char* server, Json replies) {
    std::lock_guard lock(mutex_);
    send(Json{{"op", "script"}, {"server", server}, {"replies", std::move(replies)}});
    (void)line();
  }
  // Every request since the last call, in arrival order.
  Json records() {
    std::lock_guard lock(mutex_);
    send(Json{{"op", "records"}});
    return Json::parse(line())["records"];
  }

 private:
  void send(const Json& command) {
    const std::string text = command.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), in_);
    std::fflush(in_);
  }
  std::string line() {
    std::string text;
    for (int c; out_ && (c = std::fgetc(out_)) != EOF && c != '\n';) text += static_cast<char>(c);
    return text;
  }

  base::testing::TempTree folder_;  // removed after the destructor has killed the stand-in
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  Json info_;
  std::mutex mutex_;
};

Json reply(int status, std::string body = "", Json headers = Json::object(), double delay = 0) {
  return Json{{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}, {"delay", delay}};
}

// The headers a request carried, less the ones the transport writes itself.
std::vector<std::pair<std::string, std::string>> own_headers(const Json& record) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : record["headers"]) {
    const auto name = h[0].get<std::string>();
    if (name == "Host" || name == "Content-Length") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

bool has_header(const Json& record, std::string_view name) {
  for (const auto& [k, v] : own_headers(record))
    if (k == name) return true;
  return false;
}

class HubApiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hub_.ok()) GTEST_SKIP() << "the stand-in did not start (python3 and openssl are needed)";
  }
  void TearDown() override { runtime_.shutdown(); }

  HubSettings settings(std::string base = "") {
    HubSettings s;
    s.base_address = base.empty() ? hub_.origin("hub") : base;
    s.ca_file = hub_.ca();
    s.print = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return s;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // co_spawn wants a result it can default-construct; the optional is one.
  static asio::awaitable<std::optional<VpnResult<ServerConfig>>> wrapped(asio::awaitable<VpnResult<ServerConfig>> op) {
    co_return co_await std::move(op);
  }
  std::future<std::optional<VpnResult<ServerConfig>>> start(asio::awaitable<VpnResult<ServerConfig>> op) {
    return asio::co_spawn(runtime_.executor(), wrapped(std::move(op)), asio::use_future);
  }
  VpnResult<ServerConfig> run(asio::awaitable<VpnResult<ServerConfig>> op) {
    auto f = start(std::move(op));
    if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "no result within 90 s";
      std::abort();
    }
    return *f.get();
  }

  VpnResult<ServerConfig> fetch(HubApi& api, std::string mac = kMac) { return run(api.fetch_vpn_config(kToken, mac)); }
  VpnResult<ServerConfig> register_device(HubApi& api) {
    return run(api.register_device(kToken, "studio-pc", kMac, "DEVICEPUBLICKEY"));
  }

  StandIn hub_;
  base::Runtime runtime_{2, 1};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(HubApiPeer, RegistrationThenFetchOnTheWire) {
  hub_.script("hub", {reply(200, R"({"success":true,"device_id":"dev-1","config":{"endpoint":"x"}})"),
                      reply(200, kConfig)});
  HubApi api(runtime_.executor(), settings());
  auto r = register_device(api);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().server_pubkey, "SERVERKEY");
  EXPECT_EQ(r.value().server_endpoint, "vpn.korvane.test:51820");
  EXPECT_EQ(r.value().address, "100.64.0.7");
  EXPECT_EQ(r.value().allowed_ips, std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(r.value().mtu, 1420);

  auto records = hub_.records();
  ASSERT_EQ(records.size(), 2u) << records.dump();
  const auto& post = records[0];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/register");
  EXPECT_EQ(post["body"], register_device_body("studio-pc", kMac, "DEVICEPUBLICKEY"));
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(own_headers(post), (H{{"Authorization", std::string("Bearer ") + kToken},
                                  {"Origin", "KorvaneHub"},
                                  {"x-app-source", "KorvaneHub"},
                                  {"User-Agent", "KorvaneHub/0.1.0 (korvane-shell)"},
                                  {"Content-Type", "application/json"}}));
  const auto& get = records[1];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], std::string("/api/v1/vpn/my-config?mac_address=") + kMac);
  EXPECT_EQ(get["body"], "");
  EXPECT_EQ(own_headers(get), (H{{"Authorization", std::string("Bearer ") + kToken},
                                 {"Origin", "KorvaneHub"},
                                 {"x-app-source", "KorvaneHub"},
                                 {"User-Agent", "KorvaneHub/0.1.0 (korvane-shell)"}}));

  auto out = lines();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            "[vpn] register response: RegisterDeviceResponse { success: Some(true), server_public_key: None, "
            "server_endpoint: None, allowed_ips: None, client_ip: None, device_id: Some(\"dev-1\"), "
            "config: Some(RegisterDeviceConfig { server_public_key: None, endpoint: Some(\"x\"), "
            "allowed_ips: None, client_ip: None }) }");
  EXPECT_EQ(out[1], fmt::format("[vpn] fetching VPN config: {}/api/v1/vpn/my-config?mac_address={}",
                                hub_.origin("hub"), kMac));
  EXPECT_EQ(out[2], std::string("[vpn] vpn config response: ") + Json::parse(kConfig).dump());
  for (const auto& l : out) EXPECT_EQ(l.find("c2lnbmF0dXJl"), std::string::npos) << l;
}

TEST_F(HubApiPeer, RegistrationRepliesThatLeadToTheFetch) {
  for (const char* body : {"{}", R"({"success":false})"}) {
    hub_.script("hub", {reply(200, body), reply(200, kConfig)});
    HubApi api(runtime_.executor(), settings());
    auto r = register_device(api);
    EXPECT_TRUE(r.ok()) << body;
    EXPECT_EQ(hub_.records().size(), 2u) << body;
  }
  EXPECT_EQ(lines()[0],
            "[vpn] register response: RegisterDeviceResponse { success: None, server_public_key: None, "
            "server_endpoint: None, allowed_ips: None, client_ip: None, device_id: None, config: None }");
}

TEST_F(HubApiPeer, RegistrationFailuresStopBeforeTheFetch) {
  struct Case {
    Json reply;
    VpnError::Kind kind;
    std::string text;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {reply(401, "denied"), VpnError::Kind::AuthRequired, "Auth required"},
      {reply(403, "no device for you"), VpnError::Kind::NetworkError,
       "Network error: Server returned 403 Forbidden: no device for you"},
      {reply(500, "oops"), VpnError::Kind::NetworkError, "Network error: Server returned 500 Internal Server Error: oops"},
      {reply(599, ""), VpnError::Kind::NetworkError, "Network error: Server returned 599 <unknown status code>: "},
      {reply(200, "not json"), VpnError::Kind::NetworkError, "Network error: Invalid response: …"},
      {reply(200, R"({"device_id":"a","device_id":"b"})"), VpnError::Kind::NetworkError,
       "Network error: Invalid response: error decoding response body: duplicate field `device_id`"},
  };
  for (const auto& c : cases) {
    hub_.script("hub", Json::array({c.reply}));
    HubApi api(runtime_.executor(), settings());
    auto r = register_device(api);
    ASSERT_FALSE(r.ok()) << c.reply.dump();
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.text.size() > 3 && c.text.compare(c.text.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.error().text().rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(hub_.records().size(), 1u) << "no fetch after " << c.reply.dump();
  }
}

TEST_F(HubApiPeer, FetchFailures) {
  struct Case {
    Json reply;
    VpnError::Kind kind;
    std::string text;
  } cases[] = {
      {reply(401), VpnError::Kind::AuthRequired, "Auth required"},
      {reply(500, "oops"), VpnError::Kind::NetworkError,
       "Network error: VPN config: server returned 500 Internal Server Error: oops"},
      {Json{{"status", 404}, {"body_b64", base::base64_encode("\xFFno")}}, VpnError::Kind::NetworkError,
       "Network error: VPN config: server returned 404 Not Found: \xEF\xBF\xBDno"},
      {reply(200, "<html>"), VpnError::Kind::NetworkError, "Network error: Invalid VPN config response: …"},
      {reply(200, "[1,2]"), VpnError::Kind::NetworkError, "Network error: Missing server_public_key in config"},
      {reply(200, R"({"client_ip":"c"})"), VpnError::Kind::NetworkError,
       "Network error: Missing server_public_key in config"},
  };
  for (const auto& c : cases) {
    hub_.script("hub", Json::array({c.reply}));
    HubApi api(runtime_.executor(), settings());
    auto r = fetch(api);
    ASSERT_FALSE(r.ok()) << c.reply.dump();
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.text.size() > 3 && c.text.compare(c.text.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.error().text().rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(HubApiPeer, RegistrationAcceptedButFetchFailingGivesTheFetchError) {
  hub_.script("hub", {reply(200, "{}"), reply(401)});
  HubApi api(runtime_.executor(), settings());
  auto r = register_device(api);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VpnError::Kind::AuthRequired);
}

TEST_F(HubApiPeer, MacAddressIsPercentEncodedInTheUrlAndTheLine) {
  hub_.script("hub", {reply(200, kConfig)});
  HubApi api(runtime_.executor(), settings());
  ASSERT_TRUE(fetch(api, "ab cd&x=1#f").ok());
  auto records = hub_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], "/api/v1/vpn/my-config?mac_address=ab%20cd%26x%3D1%23f");
  EXPECT_EQ(lines()[0], fmt::format("[vpn] fetching VPN config: {}/api/v1/vpn/my-config?mac_address=ab%20cd%26x%3D1%23f",
                                    hub_.origin("hub")));
}

TEST_F(HubApiPeer, RedirectOnTheSameOriginKeepsTheToken) {
  hub_.script("hub", {reply(307, "", {{"Location", "/api/v1/vpn/moved"}}), reply(200, kConfig)});
  HubApi api(runtime_.executor(), settings());
  ASSERT_TRUE(fetch(api).ok());
  auto records = hub_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["path"], "/api/v1/vpn/moved");
  EXPECT_TRUE(has_header(records[1], "Authorization"));
}

TEST_F(HubApiPeer, RedirectToAnotherHttpsOriginSendsNoToken) {
  hub_.script("hub", {reply(302, "", {{"Location", "https://127.0.0.1:{other}/elsewhere"}})});
  hub_.script("other", {reply(307, "", {{"Location", "https://127.0.0.1:{hub}/back"}})});
  hub_.script("hub", {reply(200, kConfig)});
  HubApi api(runtime_.executor(), settings());
  ASSERT_TRUE(fetch(api).ok());
  auto records = hub_.records();
  ASSERT_EQ(records.size(), 3u) << records.dump();
  EXPECT_EQ(records[1]["server"], "other");
  EXPECT_FALSE(has_header(records[1], "Authorization"));
  EXPECT_TRUE(has_header(records[1], "x-app-source"));
  // Once dropped it stays dropped, also on the way back.
  EXPECT_EQ(records[2]["server"], "hub");
  EXPECT_FALSE(has_header(records[2], "Authorization"));
}

TEST_F(HubApiPeer, RedirectToHttpIsRefused) {
  for (int status : {301, 302, 303, 307, 308}) {
    hub_.script("hub", {reply(status, "", {{"Location", "http://127.0.0.1:{plain}/api/v1/vpn/my-config"}})});
    HubApi api(runtime_.executor(), settings());
    auto r = fetch(api);
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error().kind, VpnError::Kind::NetworkError);
    EXPECT_NE(r.error().message.find("a redirect to http is refused"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find(kToken), std::string::npos);
    auto records = hub_.records();
    ASSERT_EQ(records.size(), 1u) << "nothing reaches the plain server: " << records.dump();
    EXPECT_EQ(records[0]["server"], "hub");
  }
}

TEST_F(HubApiPeer, TenRedirectsAreFollowedNotEleven) {
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(reply(302, "", {{"Location", fmt::format("/hop{}", i)}}));
  ten.push_back(reply(200, kConfig));
  hub_.script("hub", ten);
  HubApi api(runtime_.executor(), settings());
  EXPECT_TRUE(fetch(api).ok());
  EXPECT_EQ(hub_.records().size(), 11u);

  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(reply(302, "", {{"Location", fmt::format("/hop{}", i)}}));
  hub_.script("hub", eleven);
  auto r = fetch(api);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("too many redirects"), std::string::npos) << r.error().message;
  EXPECT_EQ(hub_.records().size(), 11u);
}

TEST_F(HubApiPeer, UntrustedCertificateIsANetworkError) {
  HubSettings s = settings();
  s.ca_file.clear();  // the system's store does not know the test authority
  HubApi api(runtime_.executor(), s);
  auto r = fetch(api);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VpnError::Kind::NetworkError);
  EXPECT_EQ(r.error().message.rfind("error sending request for url (", 0), 0u) << r.error().message;
  EXPECT_TRUE(hub_.records().empty());
}

TEST_F(HubApiPeer, NoListenerIsANetworkError) {
  // The plain server's port speaks no TLS; a port on which nobody listens is refused outright.
  HubApi api(runtime_.executor(), settings("https://127.0.0.1:1"));
  auto r = fetch(api);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VpnError::Kind::NetworkError);
  EXPECT_EQ(r.error().message.rfind("error sending request for url (https://127.0.0.1:1/api/v1/vpn/my-config", 0), 0u)
      << r.error().message;
}

TEST_F(HubApiPeer, AnUnansweredRequestEndsAtTheTimeLimit) {
  hub_.script("hub", {reply(200, kConfig, Json::object(), 5)});
  HubSettings s = settings();
  s.time_limit = std::chrono::milliseconds(700);
  HubApi api(runtime_.executor(), s);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(api);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VpnError::Kind::NetworkError);
  EXPECT_NE(r.error().message.find("took longer than 700 ms"), std::string::npos) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(HubApiPeer, ConcurrentRequestsShareOneClient) {
  constexpr int kCalls = 8;
  Json replies = Json::array();
  for (int i = 0; i < kCalls; ++i) replies.push_back(reply(200, kConfig));
  hub_.script("hub", replies);
  HubApi api(runtime_.executor(), settings());
  std::vector<std::future<std::optional<VpnResult<ServerConfig>>>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(start(api.fetch_vpn_config(kToken, kMac)));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(c.get()->ok());
  }
  EXPECT_EQ(hub_.records().size(), static_cast<std::size_t>(kCalls));
}

TEST_F(HubApiPeer, ARequestOutlivesTheApiObject) {
  hub_.script("hub", {reply(200, "{}", Json::object(), 0.5), reply(200, kConfig)});
  auto api = std::make_unique<HubApi>(runtime_.executor(), settings());
  auto call = start(api->register_device(kToken, "studio-pc", kMac, "DEVICEPUBLICKEY"));
  // Started and under way before the object goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  api.reset();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(call.get()->ok());
  EXPECT_EQ(hub_.records().size(), 2u);
}

// The production limit in real time: 30 s from the start of the request.
using HubApiRealTime = HubApiPeer;
TEST_F(HubApiRealTime, ProductionTimeLimitIsThirtySeconds) {
  hub_.script("hub", {reply(200, kConfig, Json::object(), 45)});
  HubSettings s = settings();
  ASSERT_EQ(s.time_limit, std::chrono::seconds(30));
  HubApi api(runtime_.executor(), s);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(api);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("took longer than 30000 ms"), std::string::npos) << r.error().message;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace korvane::plugins::vpn
