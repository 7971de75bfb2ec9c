/*
 * Tests vpn_quick_connect and utc_time_text using a Rig from the commands test support. The Rig's
 * hub, platform, clock and log record what the command did. The tests cover the token checks, the
 * fresh-device path, key decisions, hub refusals and re-registration, route lists, start failures,
 * and ordering under the two locks. For the ordering cases, a Gate pauses a hub fetch or a tunnel
 * start, and a second command is started while the first is held. Each test compares the reply,
 * the hub's operation names, the emitted statuses, log lines and the stored record.
 */
#include "plugins/vpn/quick_connect.h"

#include <gtest/gtest.h>

#include "plugins/vpn/commands.h"
#include "plugins/vpn/commands_test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::Gate;
using testing::kToken;
using testing::Rig;
using testing::sample_config;

// An ASSERT failure returns only from this helper; the calling test keeps running.
void expect_connected(const shell::Reply& reply) {
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.message;
  EXPECT_EQ(reply.json, "Connected");
}

TEST(UtcTimeText, FractionOnlyWhenNeeded) {
  using namespace std::chrono;
  // A whole second is printed with no fraction, and each smaller unit picks the 3-, 6- or 9-digit
  // form.
  const auto base = sys_days{December / 15 / 2026} + hours(10) + minutes(2) + seconds(3);
  EXPECT_EQ(utc_time_text(base), "2026-12-15T10:02:03+00:00");
  EXPECT_EQ(utc_time_text(base + milliseconds(120)), "2026-12-15T10:02:03.120+00:00");
  EXPECT_EQ(utc_time_text(base + microseconds(5)), "2026-12-15T10:02:03.000005+00:00");
  EXPECT_EQ(utc_time_text(base + nanoseconds(7)), "2026-12-15T10:02:03.000000007+00:00");
}

TEST(QuickConnect, WithoutATokenNothingHappens) {
  Rig r;
  // The operation lock is not taken: a held lock does not delay the answer.
  auto held = r.spawn([&]() -> boost::asio::awaitable<shell::Reply> {
    auto guard = co_await r.ctx.op_lock->lock();
    auto reply = co_await vpn_quick_connect(r.ctx, std::nullopt, false);
    co_return reply;
  });
  auto reply = held.get();
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(reply.message, "No access token available. Please log in first.");
  EXPECT_TRUE(r.hub.ops().empty());
  EXPECT_TRUE(r.events_copy().empty());
  // Not even an empty record file is written.
  EXPECT_FALSE(fs::exists(r.record_file()));
  EXPECT_TRUE(r.has_line("[vpn] vpn_quick_connect called"));
}

TEST(QuickConnect, TokenForm) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {"", false},
      {"aaaaaaaaaa.bbbbbbbbbbbbbbbbbb", false},      // one dot
      {"aaaaa.bbbbb.ccccc.dddddddd", false},         // three dots
      {"aaaaa.bbbbbb.cccccc", false},                // two dots, 19 bytes
      {"aaaaaa.bbbbbb.cccccc", true},                // two dots, 20 bytes
  };
  // These asserts keep the 19/20-byte boundary true if the literals are ever edited.
  ASSERT_EQ(cases[3].token.size(), 19u);
  ASSERT_EQ(cases[4].token.size(), 20u);
  for (const auto& c : cases) {
    // A fresh Rig per case, so a valid token runs all the way to Connected.
    Rig r;
    auto reply = r.connect(c.token);
    if (c.ok) {
      expect_connected(reply);
    } else {
      EXPECT_EQ(reply.message, "Invalid access token format. Please log out and log in again.") << c.token;
      EXPECT_TRUE(r.hub.ops().empty());
      EXPECT_TRUE(r.events_copy().empty());
    }
  }
}

TEST(QuickConnect, AFreshDeviceMakesKeysRegistersFetchesAndConnects) {
  Rig r;
  auto reply = r.connect();
  expect_connected(reply);
  // A fresh device registers and then fetches, with connecting and connected in that order.
  EXPECT_EQ(r.hub.ops(), (std::vector<std::string>{"register", "fetch"}));
  EXPECT_EQ(r.events_copy(), (std::vector<VpnStatus>{VpnStatus::connecting(), VpnStatus::connected()}));
  auto s = r.ctx.manager->snapshot();
  EXPECT_TRUE(s.is_registered);
  // registered_at comes from the Rig's clock through utc_time_text.
  EXPECT_EQ(s.registered_at, "2026-12-15T10:00:00+00:00");
  EXPECT_EQ(s.pc_name, "studio-pc");
  EXPECT_EQ(s.mac_address, "52:54:00:12:34:56");
  EXPECT_EQ(s.server_config, sample_config());
  EXPECT_EQ(s.active_allowed_ips, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  auto stored = stored_public_key(r.ctx.keys);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(s.public_key, **stored);
  // The hub heard the token, the live host name, the chosen MAC and the new key.
  EXPECT_EQ(r.hub.calls[0].token, kToken);
  EXPECT_EQ(r.hub.calls[0].host, "studio-pc");
  EXPECT_EQ(r.hub.calls[0].key, s.public_key);
  EXPECT_EQ(r.hub.calls[1].mac, "52:54:00:12:34:56");
  ASSERT_EQ(r.platform->started.size(), 1u);
  const auto& t = r.platform->started[0];
  EXPECT_EQ(t.endpoint, "192.0.2.1:51820");
  // The tunnel's allowed IPs are the configuration's list joined with ", ".
  EXPECT_EQ(t.allowed_ips, "10.1.0.0/16, 10.2.0.0/16");
  EXPECT_EQ(t.address, "100.64.0.7/32");
  EXPECT_EQ(t.mtu, 1380);
  EXPECT_FALSE(t.existing_profile_only);
  // The file holds the same record, never the private key.
  auto text = base::testing::read_text(r.record_file());
  EXPECT_EQ(parse_registration_state(text), s);
  // The stored record never holds the private key, and the token is never logged.
  EXPECT_EQ(text.find("private_key"), std::string::npos);
  EXPECT_FALSE(r.has_line(kToken));
}

TEST(QuickConnect, KeyDecisions) {
  enum class Key { Matching, Gone, Mismatch };
  struct Case {
    Key key;
    std::vector<std::string> ops;
    bool mismatch_line;
  } cases[] = {
      {Key::Matching, {"fetch"}, false},
      {Key::Gone, {"register", "fetch"}, false},
      {Key::Mismatch, {"register", "fetch"}, true},
  };
  for (const auto& c : cases) {
    Rig r;
    // registered() returns the record as it was before the connect.
    auto before = r.registered();
    // With the private key deleted, the key check no longer matches and a new pair and
    // registration follow, without the mismatch line.
    if (c.key == Key::Gone) private_key_delete(r.ctx.keys);
    if (c.key == Key::Mismatch) {
      // A newly stored pair differs from the record's public key, which causes the mismatch line
      // and a re-registration.
      ASSERT_TRUE(keys_generate_and_store(r.ctx.keys).ok());
    }
    expect_connected(r.connect());
    EXPECT_EQ(r.hub.ops(), c.ops);
    EXPECT_EQ(r.has_line("[vpn] KEY MISMATCH — regenerating"), c.mismatch_line);
    auto s = r.ctx.manager->snapshot();
    auto stored = stored_public_key(r.ctx.keys);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(s.public_key, **stored);
    // The public key is kept only in the matching case.
    EXPECT_EQ(s.public_key == before.public_key, c.key == Key::Matching);
    // The stored MAC address is kept; only a registration renews the time.
    EXPECT_EQ(s.mac_address, "52:54:00:aa:bb:cc");
    // registered_at is unchanged only when no registration happened.
    EXPECT_EQ(s.registered_at == before.registered_at, c.key == Key::Matching);
  }
}

TEST(QuickConnect, AFailedFetchRegistersAgain) {
  Rig r;
  r.registered();
  // The first fetch fails, which leads to the re-registration path.
  r.hub.fetch_answers = {VpnError::network_error("404 Not Found"), sample_config()};
  expect_connected(r.connect());
  EXPECT_EQ(r.hub.ops(), (std::vector<std::string>{"fetch", "register"}));
  EXPECT_TRUE(r.has_line("[vpn] refresh_vpn_config failed: Network error: 404 Not Found — forcing re-registration"));
  EXPECT_TRUE(r.has_line("[vpn] re-registration successful"));
  // Re-registration renews registered_at from the Rig's clock.
  EXPECT_EQ(r.ctx.manager->snapshot().registered_at, "2026-12-15T10:00:00+00:00");
}

TEST(QuickConnect, AHubThatRefusesEverything) {
  for (bool registered : {false, true}) {
    Rig r;
    if (registered) r.registered();
    // Every hub call is refused, so for a registered device both the fetch and the re-registration
    // fail.
    r.hub.register_answers = {VpnError::auth_required()};
    r.hub.fetch_answers = {VpnError::auth_required()};
    auto before = r.ctx.manager->snapshot();
    auto reply = r.connect();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
    // Only the second registration's failure carries the "Re-registration failed" prefix.
    EXPECT_EQ(reply.message, registered ? "Re-registration failed: Auth required" : "Auth required");
    // No events are sent because every failure comes before connecting is emitted.
    EXPECT_TRUE(r.events_copy().empty());
    auto after = r.ctx.manager->snapshot();
    if (registered) {
      // The refused fetch and re-registration store nothing.
      EXPECT_EQ(after, before);
    } else {
      // The new key pair stays; the next connect registers without making another.
      EXPECT_FALSE(after.is_registered);
      ASSERT_TRUE(after.public_key);
      r.hub.register_answers = {sample_config()};
      r.hub.fetch_answers = {sample_config()};
      expect_connected(r.connect());
      EXPECT_EQ(r.ctx.manager->snapshot().public_key, after.public_key);
    }
  }
}

// start_routes is what the platform reports from its start; nullopt stands for a tunnel already
// running.
TEST(QuickConnect, RoutesAndTheActiveList) {
  struct Case {
    bool legacy;
    std::optional<std::vector<std::string>> added;
    std::string tunnel_ips;
    std::vector<std::string> active;
  } cases[] = {
      {false, std::vector<std::string>{"10.2.0.0/16"}, "10.1.0.0/16, 10.2.0.0/16", {"10.2.0.0/16"}},
      {true, std::vector<std::string>{"100.64.0.0/24"}, "100.64.0.0/24", {}},
      // Already running: the stored list stays.
      {false, std::nullopt, "10.1.0.0/16, 10.2.0.0/16", {"10.9.0.0/16"}},
  };
  for (const auto& c : cases) {
    Rig r;
    auto config = sample_config();
    if (c.legacy) {
      // With the legacy fallback and no allowed IPs, the tunnel gets another list and the active
      // list ends up empty.
      config.legacy_route_fallback = true;
      config.allowed_ips.clear();
    }
    r.hub.register_answers = {config};
    r.hub.fetch_answers = {config};
    // The stored list is seeded first, so each case shows whether the start replaces it.
    ASSERT_TRUE(registration_set_active_allowed_ips(*r.ctx.manager, {"10.9.0.0/16"}).ok());
    r.platform->start_routes = c.added;
    expect_connected(r.connect());
    EXPECT_EQ(r.platform->started.at(0).allowed_ips, c.tunnel_ips);
    EXPECT_EQ(r.ctx.manager->snapshot().active_allowed_ips, c.active);
    EXPECT_EQ(r.events_copy(), (std::vector<VpnStatus>{VpnStatus::connecting(), VpnStatus::connected()}));
  }
}

// The registration was stored before the start, so a failed start keeps it and sends connecting
// then error.
TEST(QuickConnect, AFailedStartSendsErrorAndKeepsTheRegistration) {
  Rig r;
  r.platform->start_error = "No handshake with the VPN server within 10 seconds";
  auto reply = r.connect();
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(reply.message, "No handshake with the VPN server within 10 seconds");
  EXPECT_EQ(r.events_copy(),
            (std::vector<VpnStatus>{VpnStatus::connecting(),
                                    VpnStatus::error("No handshake with the VPN server within 10 seconds")}));
  EXPECT_TRUE(r.ctx.manager->snapshot().is_registered);
  EXPECT_EQ(r.ctx.manager->snapshot().server_config, sample_config());
}

TEST(QuickConnect, ExistingProfileOnlyReachesTheTunnelConfig) {
  Rig r;
  expect_connected(r.connect(std::string(kToken), true));
  EXPECT_TRUE(r.platform->started.at(0).existing_profile_only);
}

// The tunnel is up when storing the active list fails: the front end still hears Connected
// (taken literally it would stay at Connecting with a running tunnel).
TEST(QuickConnect, AStoreFailureAfterTheTunnelIsUpStillConnects) {
  Rig r;
  // Replacing the application folder with a file makes the store after the start fail.
  r.platform->on_start = [&] {
    fs::remove_all(r.app_dir());
    r.tree.write(r.app_dir().lexically_relative(r.tree.root()), "in the way");
  };
  auto reply = r.connect();
  expect_connected(reply);
  EXPECT_EQ(r.events_copy(), (std::vector<VpnStatus>{VpnStatus::connecting(), VpnStatus::connected()}));
  EXPECT_TRUE(r.has_line("[vpn] storing the active allowed IPs failed: Connection failed: "));
  EXPECT_TRUE(r.platform->running);
}

// A reset during a connect waits for it and wins; taken literally the connect's later stores
// would write the registration back over the reset.
TEST(QuickConnect, AForceResetDuringAConnectWins) {
  // The gate holds the connect at its fetch while it holds the record. The 200 ms timeout shows
  // the reset waits until the gate opens, and then it clears the record and keys, stops the tunnel
  // and sends disconnected.
  Rig r;
  r.registered();
  r.hub.fetch_gate = std::make_shared<Gate>(r.rt.executor());
  auto connect = r.spawn([&] { return vpn_quick_connect(r.ctx, std::string(kToken), false); });
  r.hub.fetch_gate->reached.wait();
  auto reset = r.spawn([&] { return vpn_force_reset(r.ctx); });
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  r.hub.fetch_gate->open.set();
  expect_connected(connect.get());
  auto reset_reply = reset.get();
  EXPECT_EQ(reset_reply.kind, shell::Reply::Kind::Json) << reset_reply.message;
  EXPECT_EQ(r.ctx.manager->snapshot(), RegistrationState{});
  EXPECT_FALSE(r.platform->running);
  EXPECT_EQ(r.events_copy(), (std::vector<VpnStatus>{VpnStatus::connecting(), VpnStatus::connected(),
                                                     VpnStatus::disconnected()}));
  auto stored = stored_public_key(r.ctx.keys);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
}

// New keys made while a connect waits for the hub are kept: the connect's stores cannot put the
// old key back.
TEST(QuickConnect, NewKeysDuringAConnectAreKept) {
  // The key generation waits for the connect. Because the connect's stores write only their own
  // fields, the record ends with the new key.
  Rig r;
  r.registered();
  r.hub.fetch_gate = std::make_shared<Gate>(r.rt.executor());
  auto connect = r.spawn([&] { return vpn_quick_connect(r.ctx, std::string(kToken), false); });
  r.hub.fetch_gate->reached.wait();
  auto keys = r.spawn([&] { return vpn_generate_keys(r.ctx); });
  EXPECT_EQ(keys.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  r.hub.fetch_gate->open.set();
  expect_connected(connect.get());
  auto key = keys.get();
  ASSERT_EQ(key.kind, shell::Reply::Kind::Json) << key.message;
  EXPECT_EQ(r.ctx.manager->snapshot().public_key, key.json.get<std::string>());
}

TEST(QuickConnect, ASecondConnectWaitsForTheFirst) {
  Rig r;
  // The first connect is paused at the tunnel's start, after the record lock is released but while
  // the operation lock is still held, so the second connect waits.
  r.platform->start_gate = std::make_shared<Gate>(r.rt.executor());
  auto first = r.spawn([&] { return vpn_quick_connect(r.ctx, std::string(kToken), false); });
  r.platform->start_gate->reached.wait();
  auto second = r.spawn([&] { return vpn_quick_connect(r.ctx, std::string(kToken), false); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  r.platform->start_gate->open.set();
  expect_connected(first.get());
  expect_connected(second.get());
  // The second found the first one's registration.
  EXPECT_EQ(r.hub.ops(), (std::vector<std::string>{"register", "fetch", "fetch"}));
}

}  // namespace
}  // namespace korvane::plugins::vpn
