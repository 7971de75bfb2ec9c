/*
 * Checks the registration record's exact written text and round trips, the strict reader's accept
 * and refuse rules, and the store's loading, saving, failure handling and concurrency. It also
 * checks the allowed-IP, MTU, MAC and error-text helpers. StoreTest works in a temporary tree: it
 * writes files by hand, builds managers on the folder and reads the file back with read_text.
 * Concurrency is checked with threads in one process and with two child processes.
 */
#include "plugins/vpn/registration.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_processes.h"
#include "base/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

using base::testing::read_text;

// Allowed IPs is one comma-joined text, so the file keeps it as a single array element while
// allowed_ips_set splits it into two.
ServerConfig sample_config() {
  ServerConfig c;
  c.server_endpoint = "vpn.example.test:51820";
  c.server_pubkey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  c.allowed_ips = {"10.0.0.0/24, 10.1.0.0/24"};
  c.address = "10.0.0.7/32";
  c.mtu = 1420;
  return c;
}

// private_key and active_allowed_ips stay empty, so this record round-trips unchanged and serves
// as the expected base in the two-process test.
RegistrationState registered_state() {
  RegistrationState s;
  s.is_registered = true;
  s.registered_at = "2026-12-15T10:00:00Z";
  s.pc_name = "studio";
  s.mac_address = "0A:1B:2C:3D:4E:5F";
  s.public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  s.server_config = sample_config();
  return s;
}

// What a default state serialises to: every member present, nulls for empty optionals, no
// private_key and no newline after the closing brace.
const char* const kDefaultFile = R"({
  "active_allowed_ips": [],
  "is_registered": false,
  "registered_at": null,
  "pc_name": null,
  "mac_address": null,
  "public_key": null,
  "server_config": null
})";

TEST(RegistrationText, WritesEveryMemberInOrderWithNulls) {
  EXPECT_EQ(registration_state_text(RegistrationState{}), kDefaultFile);
  auto s = registered_state();
  s.active_allowed_ips = {"10.1.0.0/24"};
  // Set so the expected text shows the key is left out.
  s.private_key = "never written";
  EXPECT_EQ(registration_state_text(s), R"({
  "active_allowed_ips": [
    "10.1.0.0/24"
  ],
  "is_registered": true,
  "registered_at": "2026-12-15T10:00:00Z",
  "pc_name": "studio",
  "mac_address": "0A:1B:2C:3D:4E:5F",
  "public_key": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
  "server_config": {
    "server_endpoint": "vpn.example.test:51820",
    "server_pubkey": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
    "allowed_ips": [
      "10.0.0.0/24, 10.1.0.0/24"
    ],
    "legacy_route_fallback": false,
    "address": "10.0.0.7/32",
    "dns": null,
    "mtu": 1420
  }
})");
}

TEST(RegistrationText, ReadsBackWhatItWrites) {
  auto s = registered_state();
  // A non-ASCII entry checks that UTF-8 text survives the write and the read.
  s.active_allowed_ips = {"10.1.0.0/24", "Студия"};
  s.server_config->dns = "10.0.0.1";
  s.server_config->legacy_route_fallback = true;
  auto back = parse_registration_state(registration_state_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(RegistrationText, MissingMembersTakeTheirDefaults) {
  // Absent mtu, legacy_route_fallback, dns, active_allowed_ips and pc_name must take their
  // defaults.
  auto s = parse_registration_state(R"({"is_registered": true, "server_config": {"server_endpoint": "e:1",
      "server_pubkey": "k", "allowed_ips": [], "address": "10.0.0.2"}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_registered);
  EXPECT_TRUE(s->active_allowed_ips.empty());
  EXPECT_FALSE(s->pc_name);
  ASSERT_TRUE(s->server_config);
  EXPECT_EQ(s->server_config->mtu, 1280);
  EXPECT_FALSE(s->server_config->legacy_route_fallback);
  EXPECT_FALSE(s->server_config->dns);
}

TEST(RegistrationText, AcceptsAnyOrderUnknownMembersAndAPrivateKey) {
  // Covers white space around the object, unknown members repeated (also inside an unknown
  // object), members out of order, and a private_key.
  auto s = parse_registration_state(
      " \n{\"extra\": 1, \"extra\": {\"a\": 1, \"a\": 2}, \"private_key\": \"old\", \"is_registered\": false,"
      " \"pc_name\": null, \"server_config\": {\"mtu\": 0, \"address\": \"a\", \"allowed_ips\": [\"x\"],"
      " \"server_pubkey\": \"k\", \"server_endpoint\": \"e\", \"later\": [1, 2]}}\r\n\t");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->private_key, "old");
  // The reader keeps an mtu of 0; only mtu_from_config would replace it.
  EXPECT_EQ(s->server_config->mtu, 0);
  EXPECT_EQ(s->server_config->allowed_ips, std::vector<std::string>{"x"});
}

TEST(RegistrationText, RefusesInvalidFiles) {
  // Each must read to nothing: wrong top level, trailing text or a second value, a missing or
  // mistyped is_registered, defined members repeated at either level, null or mistyped members, a
  // missing address, an mtu out of range or written as a float, and then three text-level cases.
  const char* const cases[] = {
      "",
      "[]",
      "null",
      R"({"is_registered": false} x)",
      R"({"is_registered": false} {})",
      R"({})",                                                  // is_registered is required
      R"({"is_registered": "false"})",
      R"({"is_registered": null})",
      R"({"is_registered": false, "is_registered": false})",    // a defined member twice
      R"({"is_registered": false, "active_allowed_ips": null})",
      R"({"is_registered": false, "active_allowed_ips": [1]})",
      R"({"is_registered": false, "pc_name": 5})",
      R"({"is_registered": false, "private_key": 5})",
      R"({"is_registered": false, "server_config": []})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": []}})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": [],
          "address": "a", "mtu": 65536}})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": [],
          "address": "a", "mtu": -1}})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": [],
          "address": "a", "mtu": 1280.0}})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": [],
          "address": "a", "address": "b"}})",
      R"({"is_registered": false, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": [],
          "address": "a", "legacy_route_fallback": null}})",
      "\xEF\xBB\xBF{\"is_registered\": false}",
      "{\"is_registered\": false, \"pc_name\": \"\xFF\"}",
      "{\"is_registered\": false, // comment\n}",
  };
  // The case text is streamed, so a failure names its input.
  for (const char* text : cases) EXPECT_FALSE(parse_registration_state(text)) << text;
  // Nesting far deeper than any record, inside a skipped member.
  std::string deep = R"({"is_registered": false, "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  // 200 levels are far past the limit the next test pins, although the member would otherwise be
  // skipped.
  EXPECT_FALSE(parse_registration_state(deep));
}

// levels includes the outer object: for 128 the member holds 127 brackets, 128 levels in all, and
// is refused, while 127 levels read.
TEST(RegistrationText, TheHundredTwentyEighthLevelIsRefused) {
  for (int levels : {127, 128}) {
    const std::string text =
        R"({"is_registered": false, "x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    EXPECT_EQ(parse_registration_state(text).has_value(), levels < 128) << levels;
  }
}

TEST(RegistrationText, ARepeatedMemberInsideASkippedObjectIsNotTheRecords) {
  // The inner objects repeat defined names, but they are neither the record's object nor
  // server_config, so they are skipped and the record reads.
  auto s = parse_registration_state(R"({"is_registered": true, "other": {"is_registered": 1, "is_registered": 2},
      "list": [{"server_config": 1}, {"server_config": 2}]})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_registered);
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tree_.root() / "tech.korvane.hub"; }
  fs::path file() const { return folder() / kRegistrationFile; }
  base::testing::TempTree tree_;
};

TEST_F(StoreTest, MissingOrInvalidFilesStartFromTheDefaultAndStayUntilTheNextSave) {
  // The fixture does not create the folder, so this checks that construction alone writes nothing.
  EXPECT_EQ(RegistrationManager(folder()).snapshot(), RegistrationState{});
  EXPECT_FALSE(fs::exists(folder())) << "creation writes nothing";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"no is_registered", R"({"pc_name": "a"})"},
      {"server_config without address",
       R"({"is_registered": true, "server_config": {"server_endpoint": "e", "server_pubkey": "k", "allowed_ips": []}})"},
      {"broken", "{"},
      {"not utf-8", std::string("{\"is_registered\": true, \"pc_name\": \"\xC3\x28\"}")},
  };
  // Each invalid file gives the default state and is left on disk byte for byte as written.
  for (const auto& c : cases) {
    tree_.write(file().lexically_relative(tree_.root()), c.content);
    RegistrationManager m(folder());
    EXPECT_EQ(m.snapshot(), RegistrationState{}) << c.name;
    EXPECT_EQ(read_text(file()), c.content) << c.name;
  }
  RegistrationManager m(folder());
  // Only a save replaces the last invalid file, here with the default text.
  ASSERT_TRUE(m.reset().ok());
  EXPECT_EQ(read_text(file()), kDefaultFile);
}

TEST_F(StoreTest, UpdateKeepsTheActiveListAndSavesTheRest) {
  RegistrationManager m(folder());
  ASSERT_TRUE(m.set_active_allowed_ips({"10.1.0.0/24"}).ok());
  auto copy = registered_state();
  copy.active_allowed_ips = {"192.168.0.0/16"};
  // The copy carries another list, yet the list set first must survive; a new manager reading the
  // file must see the same state.
  ASSERT_TRUE(m.update(copy).ok());
  auto now = m.snapshot();
  EXPECT_EQ(now.active_allowed_ips, std::vector<std::string>{"10.1.0.0/24"});
  EXPECT_EQ(now.pc_name, "studio");
  RegistrationManager again(folder());
  EXPECT_EQ(again.snapshot(), now);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The saved file must be owner read and write only, with no .tmp file left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(StoreTest, AStoredPrivateKeyLeavesTheDiskWithTheNextChange) {
  // The key must be held after loading and still be on disk, but be gone from the file after the
  // first change of any member.
  tree_.write(file().lexically_relative(tree_.root()), R"({"is_registered": false, "private_key": "c2VjcmV0"})");
  RegistrationManager m(folder());
  EXPECT_EQ(m.snapshot().private_key, "c2VjcmV0");
  EXPECT_NE(read_text(file()).find("c2VjcmV0"), std::string::npos) << "nothing is written at creation";
  ASSERT_TRUE(m.set_active_allowed_ips({}).ok());
  EXPECT_EQ(read_text(file()).find("private_key"), std::string::npos);
  EXPECT_EQ(read_text(file()).find("c2VjcmV0"), std::string::npos);
}

TEST_F(StoreTest, ResetWritesTheDefaultState) {
  RegistrationManager m(folder());
  ASSERT_TRUE(m.update(registered_state()).ok());
  ASSERT_TRUE(m.set_active_allowed_ips({"10.1.0.0/24"}).ok());
  ASSERT_TRUE(m.reset().ok());
  EXPECT_EQ(m.snapshot(), RegistrationState{});
  EXPECT_EQ(read_text(file()), kDefaultFile);
}

TEST_F(StoreTest, SaveFailuresKeepTheChangeInMemory) {
  // A file where the folder should be: the folder cannot be created.
  tree_.write("blocked", "a file");
  // The parent path is a regular file, so folder creation fails before any lock, and the change
  // stays in memory only.
  RegistrationManager m(tree_.root() / "blocked" / "tech.korvane.hub");
  auto r = m.update(registered_state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VpnError::Kind::ConnectionFailed);
  // The text joins the ConnectionFailed prefix, the hold's prefix and the system's error text.
  EXPECT_EQ(r.error().text(), "Connection failed: Failed to create dir: Not a directory");
  EXPECT_TRUE(m.snapshot().is_registered);

  // The folder is there but the file's place is taken by a folder: the write fails.
  fs::create_directories(file());
  RegistrationManager w(folder());
  auto written = w.set_active_allowed_ips({"10.0.0.0/8"});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "Connection failed: Failed to write state: Is a directory");
  EXPECT_EQ(w.snapshot().active_allowed_ips, std::vector<std::string>{"10.0.0.0/8"});
}

// The final check only requires the file and the in-memory state to agree, not that a particular
// thread won.
TEST_F(StoreTest, ConcurrentChangesAreNeverLost) {
  auto m = registration_state_new(folder());
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read-modify-write through the snapshot, as the commands do, plus the list on its own.
        ASSERT_TRUE(registration_set_active_allowed_ips(*m, {std::to_string(t)}).ok());
        auto snap = registration_state_snapshot(*m);
        snap.pc_name = "thread " + std::to_string(t);
        // update ignores the snapshot's active list, so this write cannot undo another thread's
        // list change.
        ASSERT_TRUE(registration_state_update(*m, snap).ok());
      }
    });
  for (auto& t : threads) t.join();
  // Whatever won, the file holds the whole state of one moment.
  auto on_disk = parse_registration_state(read_text(m->file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, registration_state_snapshot(*m));
}

// Two processes on one record, each with the state it read at its start: the routes one of them
// sets and the registration the other saves both stay.
TEST_F(StoreTest, TwoProcessesKeepEachOthersPart) {
  auto codes = base::testing::in_child_processes(2, [&](int child) {
    // Each child builds its own manager from the file as it is at that child's start.
    RegistrationManager m(folder());
    for (int i = 0; i < 40; ++i) {
      // Child 1 updates with a record whose list is empty; update keeps the stored list, and
      // set_active_allowed_ips re-reads the stored registration, so the final file must hold both
      // parts.
      auto r = child == 0 ? m.set_active_allowed_ips({"10.1.0.0/24"}) : m.update(registered_state());
      if (!r.ok()) return 1;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  auto on_disk = parse_registration_state(read_text(file()));
  ASSERT_TRUE(on_disk);
  auto want = registered_state();
  want.active_allowed_ips = {"10.1.0.0/24"};
  EXPECT_EQ(*on_disk, want);
}

TEST(AllowedIps, NormalisedSet) {
  EXPECT_EQ(allowed_ips_set({"10.1.0.0/24,10.0.0.0/24", " 10.0.0.0/24"}),
            allowed_ips_set({"10.0.0.0/24", "10.1.0.0/24"}));
  // Pieces of only white space vanish, and the bytes around "a" are trimmed as white space,
  // leaving one entry.
  EXPECT_EQ(allowed_ips_set({" , ,\t", "\xE2\x80\x83" "a" "\xC2\xA0"}), (std::set<std::string>{"a"}));
  // Byte order: a prefix first, upper case before lower case.
  auto s = allowed_ips_set({"ab,a,B"});
  // In byte order "B" comes before "a", and "a" before its extension "ab".
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"B", "a", "ab"}));
}

TEST(AllowedIps, MergeKeepsWhatBothSidesName) {
  EXPECT_EQ(active_allowed_ips_merge({"10.0.0.0/24, 10.1.0.0/24"}, {"10.1.0.0/24", "100.64.0.0/24"}),
            std::vector<std::string>{"10.1.0.0/24"});
  EXPECT_TRUE(active_allowed_ips_merge({}, {"10.1.0.0/24"}).empty());
  EXPECT_TRUE(active_allowed_ips_merge({"10.1.0.0/24"}, {}).empty());
  // Duplicates on either side appear once, and an empty side gives an empty result.
  EXPECT_EQ(active_allowed_ips_merge({"b,a", "c"}, {"c", "a", "a"}), (std::vector<std::string>{"a", "c"}));
}

TEST(ServerConfigChanged, ComparesAddressMtuAndTheNormalisedSet) {
  ServerConfig a = sample_config(), b = sample_config();
  a.allowed_ips = {"b, a"};
  b.allowed_ips = {"a", "b", "a"};
  b.server_endpoint = "other:1";
  b.server_pubkey = "other";
  b.dns = "10.0.0.1";
  b.legacy_route_fallback = true;
  // Endpoint, key, dns and fallback all differ and the allowed lists differ only in form, yet no
  // change is reported.
  EXPECT_FALSE(server_config_changed(a, b));
  EXPECT_TRUE(server_config_changed(std::nullopt, b));
  b.mtu = 1380;
  EXPECT_TRUE(server_config_changed(a, b));
  // b = a restores every field before each single-field change, so only that field differs.
  b = a;
  b.address = "10.0.0.8/32";
  EXPECT_TRUE(server_config_changed(a, b));
  b = a;
  b.allowed_ips = {"a"};
  EXPECT_TRUE(server_config_changed(a, b));
}

TEST(MacAddressChoose, KeepsAKnownAddress) {
  EXPECT_EQ(mac_address_choose("0A:1B:2C:3D:4E:5F", "11:22:33:44:55:66"), "0A:1B:2C:3D:4E:5F");
  // An all-zero stored address is replaced, as are an empty and a missing one.
  EXPECT_EQ(mac_address_choose("00:00:00:00:00:00", "11:22:33:44:55:66"), "11:22:33:44:55:66");
  EXPECT_EQ(mac_address_choose("", "11:22:33:44:55:66"), "11:22:33:44:55:66");
  EXPECT_EQ(mac_address_choose(std::nullopt, "11:22:33:44:55:66"), "11:22:33:44:55:66");
}

TEST(MtuFromConfig, Bounds) {
  const std::pair<std::optional<std::uint64_t>, std::uint16_t> cases[] = {
      {575, 1280}, {576, 576}, {65535, 65535}, {65536, 1280}, {std::nullopt, 1280}, {0, 1280}, {1420, 1420},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mtu_from_config(in), out);
}

TEST(VpnErrorText, Texts) {
  // Two kinds put a prefix before the message; AuthRequired has a fixed text.
  EXPECT_EQ(VpnError::connection_failed("x").text(), "Connection failed: x");
  EXPECT_EQ(VpnError::network_error("y").text(), "Network error: y");
  EXPECT_EQ(VpnError::auth_required().text(), "Auth required");
}

}  // namespace
}  // namespace korvane::plugins::vpn
