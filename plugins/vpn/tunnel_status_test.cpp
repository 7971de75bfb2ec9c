/*
 * Tests the stop and status commands against a scripted platform, the tunnel settings built from a
 * server configuration, and the plugin's set-up. Each command runs as a coroutine on the harness
 * runtime, and a future returns its reply to the test. The emitted events are read back from the
 * harness sink and filtered to status changes.
 */
#include "plugins/vpn/tunnel_status.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "plugins/vpn/plugin.h"
#include "plugins/vpn/tunnel_platform.h"
#include "shell/plugins/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace asio = boost::asio;
using base::json::Json;

// The tests set this platform's answers through its public fields. stop counts its calls and can
// be delayed or made to fail. status returns current or an error text. runtime_status fails while
// runtime is empty.
class FakePlatform final : public VpnPlatform {
 public:
  asio::awaitable<StartResult> start(TunnelConfig) override { co_return base::err("unused"); }
  asio::awaitable<base::Status> stop() override {
    ++stops;
    if (stop_delay.count() > 0) {
      // The timer suspends the coroutine instead of blocking a thread, so a second stop can reach
      // the lock while the first holds it.
      asio::steady_timer t(co_await asio::this_coro::executor, stop_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!stop_error.empty()) co_return base::err(stop_error);
    co_return base::Status();
  }
  asio::awaitable<base::Result<VpnStatus>> status() override {
    if (!status_error.empty()) co_return base::err(status_error);
    co_return current;
  }
  asio::awaitable<base::Result<TunnelRuntimeStatus>> runtime_status() override {
    if (!runtime) co_return base::err(kTunnelNotRunning);
    co_return *runtime;
  }
  asio::awaitable<base::Result<bool>> is_available() override { co_return true; }

  // Atomic because the count is written on the runtime and read from the test thread.
  std::atomic<int> stops{0};
  std::chrono::milliseconds stop_delay{0};
  std::string stop_error;
  std::string status_error;
  VpnStatus current = VpnStatus::disconnected();
  std::optional<TunnelRuntimeStatus> runtime;
};

struct Rig {
  shell::plugins::testing::Harness h;
  FakePlatform platform;
  // Declared after h, because members are built in order and the lock needs the harness runtime's
  // executor.
  VpnOpLock lock{h.rt.executor()};

  template <typename F>
  std::future<shell::Reply> spawn(F make) {
    // use_future turns the coroutine's reply into a std::future, so get() blocks the test until
    // the command has finished.
    return asio::co_spawn(h.rt.executor(), make(), asio::use_future);
  }
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (auto& [name, payload] : h.sink->events_copy()) {
      if (name == kVpnStatusEvent) out.push_back(payload);
    }
    return out;
  }
};

TEST(VpnStop, SendsDisconnectingThenDisconnectedAndAnswersDisconnected) {
  Rig r;
  auto reply = r.spawn([&] { return vpn_stop(r.h.app, r.platform, r.lock); }).get();
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(reply.json, "Disconnected");
  EXPECT_EQ(r.statuses(), (std::vector<Json>{"Disconnecting", "Disconnected"}));
  EXPECT_EQ(r.platform.stops, 1);
}

TEST(VpnStop, AFailedStopAnswersItsTextAfterDisconnectingOnly) {
  Rig r;
  r.platform.stop_error = "The VPN helper ended unexpectedly";
  auto reply = r.spawn([&] { return vpn_stop(r.h.app, r.platform, r.lock); }).get();
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(reply.message, "The VPN helper ended unexpectedly");
  EXPECT_EQ(r.statuses(), (std::vector<Json>{"Disconnecting"}));
}

TEST(VpnStop, TwoStopsAtOnceRunOneAfterTheOther) {
  Rig r;
  r.platform.stop_delay = std::chrono::milliseconds(150);
  // The 150 ms delay keeps the first stop inside the lock while the second is spawned. The
  // expected events come in strict pairs, which shows the second stop started only after the first
  // had finished.
  auto first = r.spawn([&] { return vpn_stop(r.h.app, r.platform, r.lock); });
  auto second = r.spawn([&] { return vpn_stop(r.h.app, r.platform, r.lock); });
  EXPECT_EQ(first.get().json, "Disconnected");
  EXPECT_EQ(second.get().json, "Disconnected");
  EXPECT_EQ(r.statuses(), (std::vector<Json>{"Disconnecting", "Disconnected", "Disconnecting", "Disconnected"}));
}

TEST(VpnStatusCommands, AnswerThePlatformsValuesOrTexts) {
  Rig r;
  r.platform.current = VpnStatus::connected();
  EXPECT_EQ(r.spawn([&] { return vpn_status(r.platform); }).get().json, "Connected");
  r.platform.status_error = "The VPN helper ended unexpectedly";
  EXPECT_EQ(r.spawn([&] { return vpn_status(r.platform); }).get().message, "The VPN helper ended unexpectedly");

  auto none = r.spawn([&] { return vpn_runtime_status(r.platform); }).get();
  EXPECT_EQ(none.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(none.message, "Tunnel is not running");
  // The sixth field is nullopt, and the expected dump has no key for it.
  r.platform.runtime = TunnelRuntimeStatus{"KorvaneVPN", 3, 100, 200, "10.231.8.2:51820", std::nullopt};
  auto some = r.spawn([&] { return vpn_runtime_status(r.platform); }).get();
  EXPECT_EQ(base::json::dump(some.json),
            R"({"interface":"KorvaneVPN","handshake_age_sec":3,"rx_bytes":100,"tx_bytes":200,"endpoint":"10.231.8.2:51820"})");
  // Neither status command emits an event.
  EXPECT_TRUE(r.statuses().empty());
}

TEST(TunnelConfigFrom, JoinsTheHubsListOrFallsBackToTheLegacyRoute) {
  ServerConfig c;
  c.server_endpoint = "vpn.example:51820";
  c.server_pubkey = "key";
  c.address = "100.64.0.7";
  c.mtu = 1420;
  c.allowed_ips = {"10.1.0.0/16", "10.2.0.0/16"};
  auto t = tunnel_config_from(c, true);
  EXPECT_EQ(t, (TunnelConfig{"vpn.example:51820", "key", "10.1.0.0/16, 10.2.0.0/16", "100.64.0.7", std::nullopt, 1420,
                             true}));
  c.allowed_ips.clear();
  // An empty hub list without the legacy flag gives an empty route string, not the fallback.
  EXPECT_EQ(tunnel_config_from(c, false).allowed_ips, "");
  c.legacy_route_fallback = true;
  EXPECT_EQ(tunnel_config_from(c, false).allowed_ips, "100.64.0.0/24");
}

TEST(VpnPluginSetup, ManagesTheOperationLockAndThePlatform) {
  base::testing::TempTree tree;
  shell::plugins::testing::Harness h;
  h.add(make_vpn_plugin({[&]() -> base::Result<std::filesystem::path> { return tree.root(); }}));
  h.setup();
  EXPECT_TRUE(h.app.try_state<VpnOpLock>());
  EXPECT_TRUE(h.app.try_state<VpnPlatform>());
}

}  // namespace
}  // namespace korvane::plugins::vpn
