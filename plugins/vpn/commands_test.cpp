/*
 * Tests the VPN command handlers against a Rig that joins the fake hub, the fake platform and
 * in-memory credentials over a temporary home. Each coroutine command runs through Rig::spawn, and
 * the test blocks on the future. It then checks the Reply, the printed lines, the hub's recorded
 * calls and the record on disk or in the manager.
 */
#include "plugins/vpn/commands.h"

#include <gtest/gtest.h>

#include "plugins/vpn/commands_test_support.h"

namespace korvane::plugins::vpn {
namespace {

using base::json::Json;
using testing::kToken;
using testing::Rig;
using testing::sample_config;
namespace asio = boost::asio;

// The token is taken by value and the lambda captures by reference. That is sound only because
// get() blocks until the coroutine ends.
shell::Reply sync(Rig& r, std::optional<std::string> token = std::string(kToken)) {
  return r.spawn([&] { return vpn_sync_config(r.ctx, token); }).get();
}

TEST(SyncConfig, WithoutATokenFailsBeforeAnythingElse) {
  Rig r;
  auto reply = sync(r, std::nullopt);
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(reply.message, "No access token available");
  // The absence of the skip line shows that the token check runs before the record is read.
  EXPECT_FALSE(r.has_line("not registered"));
}

TEST(SyncConfig, NotRegisteredOrNoKeyAnswersFalseWithoutARequest) {
  // Covers two cases: a fresh record, and one marked registered that has no public key. Both
  // answer false, print the skip line and make no hub call.
  for (bool registered_without_key : {false, true}) {
    Rig r;
    if (registered_without_key) {
      RegistrationState s;
      s.is_registered = true;
      ASSERT_TRUE(registration_state_update(*r.ctx.manager, s).ok());
    }
    auto reply = sync(r);
    EXPECT_EQ(reply.json, false);
    EXPECT_TRUE(r.has_line("[vpn] sync_config: not registered yet, skipping"));
    EXPECT_TRUE(r.hub.ops().empty());
  }
}

TEST(SyncConfig, TheSameSetInAnotherOrderIsUnchangedButStored) {
  Rig r;
  r.registered();
  auto fresh = sample_config();
  // One entry holding both routes in reverse order, with stray spaces and a comma, still counts as
  // the same set. The endpoint differs too, yet the reply is false.
  fresh.allowed_ips = {" 10.2.0.0/16 ,10.1.0.0/16"};
  fresh.server_endpoint = "192.0.2.9:51820";
  r.hub.fetch_answers = {fresh};
  auto reply = sync(r);
  EXPECT_EQ(reply.json, false);
  EXPECT_TRUE(r.has_line("[vpn] sync_config: checking config with server..."));
  EXPECT_TRUE(r.has_line("[vpn] sync_config: config unchanged"));
  // Even though it was reported unchanged, the whole fresh config, endpoint included, is stored.
  EXPECT_EQ(r.ctx.manager->snapshot().server_config, fresh);
  // The MAC sent is the record's, not the Rig's device MAC 52:54:00:12:34:56.
  EXPECT_EQ(r.hub.calls.at(0).mac, "52:54:00:aa:bb:cc");
}

TEST(SyncConfig, ChangedConfigurations) {
  // No configuration stored, then another address and routes.
  Rig r;
  // The config is dropped from a registered record, so the first sync goes from None to the hub's
  // default answer, sample_config.
  auto s = r.registered();
  s.server_config.reset();
  ASSERT_TRUE(registration_state_update(*r.ctx.manager, s).ok());
  EXPECT_EQ(sync(r).json, true);
  EXPECT_TRUE(r.has_line(
      "[vpn] sync_config: config changed (address None → 100.64.0.7/32, routes None → [\"10.1.0.0/16\", "
      "\"10.2.0.0/16\"]), updating"));
  auto fresh = sample_config();
  fresh.address = "100.64.0.9/32";
  fresh.allowed_ips = {"10.3.0.0/16"};
  r.hub.fetch_answers = {fresh};
  EXPECT_EQ(sync(r).json, true);
  EXPECT_TRUE(r.has_line(
      "[vpn] sync_config: config changed (address Some(\"100.64.0.7/32\") → 100.64.0.9/32, routes "
      "Some([\"10.1.0.0/16\", \"10.2.0.0/16\"]) → [\"10.3.0.0/16\"]), updating"));
  EXPECT_EQ(r.ctx.manager->snapshot().server_config, fresh);
  // The access token must never appear in any printed line.
  EXPECT_FALSE(r.has_line(kToken));
}

TEST(SyncConfig, AFailedFetchReRegisters) {
  Rig r;
  // The fetch fails with a network error, so the registration answer's config must be the one
  // stored.
  auto before = r.registered();
  r.hub.fetch_answers = {VpnError::network_error("404 Not Found")};
  auto fresh = sample_config();
  fresh.address = "100.64.0.8/32";
  r.hub.register_answers = {fresh};
  EXPECT_EQ(sync(r).json, true);
  EXPECT_TRUE(r.has_line("[vpn] sync_config: refresh failed (Network error: 404 Not Found), re-registering..."));
  EXPECT_TRUE(r.has_line("[vpn] sync_config: re-registration successful"));
  ASSERT_EQ(r.hub.ops(), (std::vector<std::string>{"fetch", "register"}));
  // The stored names are the ones sent.
  EXPECT_EQ(r.hub.calls[1].host, "old-name");
  EXPECT_EQ(r.hub.calls[1].key, before.public_key);
  auto s = r.ctx.manager->snapshot();
  EXPECT_EQ(s.server_config, fresh);
  // registered_at is the Rig's fixed clock formatted by utc_time_text, which shows that the
  // re-registration path sets it.
  EXPECT_EQ(s.registered_at, "2026-12-15T10:00:00+00:00");
}

TEST(SyncConfig, ARefusedReRegistrationLeavesTheRecord) {
  Rig r;
  auto before = r.registered();
  r.hub.fetch_answers = {VpnError::network_error("404 Not Found")};
  r.hub.register_answers = {VpnError::auth_required()};
  auto reply = sync(r);
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_EQ(reply.message, "Auth required");
  // A refused re-registration changes nothing in the record and emits no status event. The reply
  // carries the error's text.
  EXPECT_EQ(r.ctx.manager->snapshot(), before);
  EXPECT_TRUE(r.events_copy().empty());
}

TEST(KeyCommands, GenerateKeepsTheRegistrationRecoverDropsIt) {
  for (bool recover : {false, true}) {
    Rig r;
    auto before = r.registered();
    // Runs both key commands on a registered record. Each must answer a new key that matches the
    // key store and the record.
    auto reply = r.spawn([&] { return recover ? vpn_recover_keys(r.ctx) : vpn_generate_keys(r.ctx); }).get();
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.message;
    auto key = reply.json.get<std::string>();
    EXPECT_NE(key, before.public_key);
    auto stored = stored_public_key(r.ctx.keys);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, key);
    auto s = r.ctx.manager->snapshot();
    EXPECT_EQ(s.public_key, key);
    EXPECT_EQ(s.is_registered, !recover);
    EXPECT_EQ(s.server_config.has_value(), !recover);
    // Neither command touches registered_at or mac_address, even when recover drops the
    // registration.
    EXPECT_EQ(s.registered_at, before.registered_at);
    EXPECT_EQ(s.mac_address, before.mac_address);
  }
}

TEST(KeyCommands, AKeyStoreFailureLeavesTheRecord) {
  Rig r;
  auto before = r.registered();
  // Making the local data folder fail breaks the key store, so the new key can never be saved.
  r.ctx.keys.local_data_dir = []() -> base::Result<std::filesystem::path> { return base::err("no local folder"); };
  auto reply = r.spawn([&] { return vpn_generate_keys(r.ctx); }).get();
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
  EXPECT_FALSE(reply.message.empty());
  EXPECT_EQ(r.ctx.manager->snapshot(), before);
}

// New keys must be recorded: when the record's lock cannot be taken (here a folder stands where
// its lock file goes), the keys are refused before anything is written, and the key file and the
// record stay as they were, in step.
TEST(KeyCommands, ARecordThatCannotBeLockedRefusesNewKeysBeforeAnyIsStored) {
  // Each case is a command that must store keys, plus whether a registered record exists
  // beforehand.
  struct Case {
    const char* name;
    std::function<asio::awaitable<shell::Reply>(VpnContext&)> run;
    bool registered;
  } cases[] = {
      {"generate keys", [](VpnContext& c) { return vpn_generate_keys(c); }, true},
      {"recover keys", [](VpnContext& c) { return vpn_recover_keys(c); }, true},
      {"quick connect on a fresh device",
       [](VpnContext& c) { return vpn_quick_connect(c, std::string(kToken), false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The key file lives under the Rig's local data folder, and its bytes are compared before and
    // after the command.
    const auto key_file = r.tree.root() / "local/tech.korvane.hub" / kKeyFile;
    std::optional<RegistrationState> before;
    std::string key_bytes, record_bytes;
    if (c.registered) {
      before = r.registered();
      key_bytes = base::testing::read_text(key_file);
      record_bytes = base::testing::read_text(r.record_file());
    }
    // The lock file sits beside the record as a dot-prefixed name with .lock appended. A directory
    // is created in its place so that taking the lock fails.
    const auto lock = r.app_dir() / ("." + std::string(kRegistrationFile) + ".lock");
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock);

    auto reply = r.spawn([&] { return c.run(r.ctx); }).get();
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Failure);
    // The same text is expected from all three commands, quick connect included.
    EXPECT_EQ(reply.message, "Connection failed: Failed to write state: Is a directory");
    EXPECT_TRUE(r.hub.ops().empty());
    // On a fresh device, a refused lock must leave neither a key file nor a record behind.
    if (!c.registered) {
      EXPECT_FALSE(std::filesystem::exists(key_file));
      EXPECT_FALSE(std::filesystem::exists(r.record_file()));
      EXPECT_FALSE(stored_public_key(r.ctx.keys).value());
      continue;
    }
    EXPECT_EQ(base::testing::read_text(key_file), key_bytes) << "the key file was replaced";
    EXPECT_EQ(base::testing::read_text(r.record_file()), record_bytes);
    auto stored = stored_public_key(r.ctx.keys);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, before->public_key) << "the stored key and the record no longer match";
    EXPECT_EQ(r.ctx.manager->snapshot(), *before);
  }
}

// Another process on the same home (its own record store and locks) resets the record; this
// one, started before, still holds the registered record in memory. Its change stores only its
// own members, so the reset's unregistered record stays.
TEST(RecordChanges, AResetByAnotherProcessStaysThroughThisOnesChange) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<shell::Reply>(VpnContext&)> run;
    bool sets_config;
  } cases[] = {
      {"generate keys", [](VpnContext& c) { return vpn_generate_keys(c); }, false},
      {"recover keys", [](VpnContext& c) { return vpn_recover_keys(c); }, false},
      {"sync config", [](VpnContext& c) { return vpn_sync_config(c, std::string(kToken)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.registered();
    // The copy shares the files and the fakes but gets its own manager and locks, so it behaves
    // like a separate process on the same home.
    VpnContext other = r.ctx;
    other.manager = registration_state_new(r.app_dir());
    other.op_lock = std::make_shared<VpnOpLock>(r.rt.executor());
    other.record_lock = std::make_shared<RecordLock>(r.rt.executor());
    auto reset = r.spawn([&] { return vpn_force_reset(other); }).get();
    ASSERT_EQ(reset.kind, shell::Reply::Kind::Json) << reset.message;
    ASSERT_TRUE(r.ctx.manager->snapshot().is_registered) << "this process has not seen the reset";

    auto reply = r.spawn([&] { return c.run(r.ctx); }).get();
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.message;
    // The file is parsed directly to see what was actually written, apart from either manager's
    // memory.
    auto stored = parse_registration_state(base::testing::read_text(r.record_file()));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->is_registered);
    // A successful fetch writes only the server config, and the key commands write only key
    // members. The members cleared by the reset therefore stay null.
    EXPECT_EQ(stored->registered_at, std::nullopt);
    EXPECT_EQ(stored->pc_name, std::nullopt);
    EXPECT_EQ(stored->mac_address, std::nullopt);
    EXPECT_EQ(stored->server_config.has_value(), c.sets_config);
    if (!c.sets_config) {
      // For the key commands, the stored key is the one the reply announced.
      EXPECT_EQ(stored->public_key, reply.json.get<std::string>());
    }
    EXPECT_EQ(r.ctx.manager->snapshot(), *stored) << "this process now holds the stored record";
  }
}

TEST(ForceReset, ResetsEverythingAndSwallowsAFailedStop) {
  // Covers a fresh Rig, and a registered one whose stop fails. Both must give the same outcome.
  for (bool with_state : {false, true}) {
    Rig r;
    if (with_state) {
      r.registered();
      r.platform->stop_error = "The VPN helper ended unexpectedly";
    }
    auto reply = r.spawn([&] { return vpn_force_reset(r.ctx); }).get();
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.message;
    EXPECT_EQ(reply.json, nullptr);
    // stop is called exactly once in both cases, and its error does not reach the reply.
    EXPECT_EQ(r.platform->stops, 1);
    EXPECT_EQ(r.events_copy(), (std::vector<VpnStatus>{VpnStatus::disconnected()}));
    EXPECT_EQ(vpn_registration_status(r.ctx).json,
              Json::parse(R"({"active_allowed_ips":[],"is_registered":false,"registered_at":null,"pc_name":null,
                 "mac_address":null,"public_key":null,"server_config":null})"));
    EXPECT_EQ(vpn_check_keys_sync(r.ctx).json,
              Json::parse(R"({"in_sync":false,"local_key":null,"server_key":null})"));
    auto stored = stored_public_key(r.ctx.keys);
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(*stored);
    // After the reset the in-memory credential store holds no entry at all.
    EXPECT_TRUE(r.credentials->entries.empty());
  }
}

TEST(CheckKeysSync, InSyncOnlyWhenRegisteredAndTheStoredKeyMatches) {
  Rig r;
  auto s = r.registered();
  auto answer = vpn_check_keys_sync(r.ctx).json;
  EXPECT_EQ(base::json::dump(answer), base::json::dump(Json::parse(
                                          R"({"in_sync":true,"local_key":")" + *s.public_key + R"(","server_key":null})")));
  // Another stored private key: the record's key is no longer this device's.
  ASSERT_TRUE(keys_generate_and_store(r.ctx.keys).ok());
  EXPECT_EQ(vpn_check_keys_sync(r.ctx).json["in_sync"], false);
  // local_key stays the record's key even when it is out of sync.
  EXPECT_EQ(vpn_check_keys_sync(r.ctx).json["local_key"], *s.public_key);
  // Not registered, a key recorded: that key, not in sync.
  s.is_registered = false;
  ASSERT_TRUE(registration_state_update(*r.ctx.manager, s).ok());
  EXPECT_EQ(vpn_check_keys_sync(r.ctx).json,
            Json::parse(R"({"in_sync":false,"local_key":")" + *s.public_key + R"(","server_key":null})"));
}

TEST(ReadCommands, ConfigAndRegistrationStatus) {
  Rig r;
  EXPECT_EQ(vpn_get_config(r.ctx).json, nullptr);
  // An older file's private key is never answered.
  r.tree.write(r.record_file().lexically_relative(r.tree.root()),
               R"({"is_registered":true,"public_key":"pub","private_key":"secret","pc_name":"p",
                   "server_config":{"server_endpoint":"192.0.2.1:51820","server_pubkey":"k","allowed_ips":["10.1.0.0/16"],
                   "legacy_route_fallback":false,"address":"100.64.0.7/32","dns":null,"mtu":1280}})");
  r.ctx.manager = registration_state_new(r.app_dir());
  auto status = vpn_registration_status(r.ctx).json;
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // The status keys come out in insertion order, not sorted, and include active_allowed_ips.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_allowed_ips", "is_registered", "registered_at", "pc_name",
                                            "mac_address", "public_key", "server_config"}));
  // The private key's value must not appear anywhere in the dumped status.
  EXPECT_EQ(base::json::dump(status).find("secret"), std::string::npos);
  EXPECT_EQ(base::json::dump(vpn_get_config(r.ctx).json),
            R"({"server_endpoint":"192.0.2.1:51820","server_pubkey":"k","allowed_ips":["10.1.0.0/16"],)"
            R"("legacy_route_fallback":false,"address":"100.64.0.7/32","dns":null,"mtu":1280})");
}

TEST(FixedAnswers, KeysInAscendingOrder) {
  // The comparison is on exact dumped text, so both key order and values are fixed.
  EXPECT_EQ(base::json::dump(biometric_check_answer()),
            R"({"available":false,"reason":"Biometrics not supported on this platform","type":"none"})");
  EXPECT_EQ(base::json::dump(biometric_authenticate_answer()),
            R"({"error":"Biometrics not available on this platform","success":false})");
}

}  // namespace
}  // namespace korvane::plugins::vpn
