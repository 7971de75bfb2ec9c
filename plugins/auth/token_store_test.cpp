/*
 * Exercises TokenStore in a temporary folder with a file-backed key store. The tests check sealed
 * contents, file modes, exact diagnostic lines, the rules for unreadable values, user-info parsing
 * and the paired-token map. They also check that concurrent updates from threads and from forked
 * processes lose nothing. Each test builds its own Fixture, so no state carries between tests.
 */
#include "plugins/auth/token_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_processes.h"
#include "base/test_support.h"

namespace korvane::plugins::auth {
namespace {

namespace fs = std::filesystem;

// A key store that is never reachable: every protect fails.
class BrokenKeys final : public platform::KeyStore {
 public:
  std::uint8_t tag() const override { return 9; }
  std::string name() const override { return "broken"; }
  // Both load and create fail, so data protection built on this store cannot seal anything.
  base::Result<std::optional<platform::ProtectionKey>> load() override { return base::err("no keyring"); }
  base::Result<platform::ProtectionKey> create(const platform::ProtectionKey&) override { return base::err("no keyring"); }
};

// One store over dir, with protection keyed by a file in the same temp tree; every diagnostic line
// lands in lines. raw reads the bytes as stored, and plain writes a file directly without sealing
// it, standing for earlier-version or corrupt files.
struct Fixture {
  base::testing::TempTree tree;
  std::vector<std::string> lines;
  fs::path dir = tree.root() / "config" / "tech.korvane.hub" / "auth";
  std::shared_ptr<platform::DataProtection> protection =
      platform::make_data_protection({platform::make_file_key_store(tree.root() / "keys" / "k.key")});
  TokenStore store{dir, protection, [this](std::string_view l) { lines.emplace_back(l); }};

  std::string raw(const char* key) const { return *base::read_file(dir / key); }
  bool exists(const char* key) const { return fs::exists(dir / key); }
  void plain(const char* key, const std::string& content) const {
    fs::create_directories(dir);
    std::ofstream(dir / key, std::ios::binary) << content;
  }
};

TEST(TokenStore, TokensRoundTripProtectedAndLinesShowOnlyLengths) {
  Fixture f;
  // A 1000-byte token checks that lines show only the length; the content check below looks for a
  // run of its bytes in the sealed file.
  const std::string token(1000, 'a');
  ASSERT_TRUE(f.store.save_access_token(token).ok());
  ASSERT_TRUE(f.store.save_refresh_token("refresh-secret").ok());
  EXPECT_EQ(f.store.get_access_token(), token);
  EXPECT_EQ(f.store.get_refresh_token(), "refresh-secret");
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[auth:keychain] save_access_token (len=1000)",
                                               "[auth:keychain] save_refresh_token (len=14)",
                                               "[auth:keychain] get_access_token: found",
                                               "[auth:keychain] get_refresh_token: found"}));
  // Each file must be sealed, contain neither secret and have mode 0600; the folder itself must be
  // 0700.
  for (const char* key : {"access_token", "refresh_token"}) {
    const auto content = f.raw(key);
    EXPECT_TRUE(platform::is_protected(content)) << key;
    EXPECT_EQ(content.find("aaaa"), std::string::npos);
    EXPECT_EQ(content.find("refresh-secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TokenStore, ValuesThatCannotBeReadCountAsAbsent) {
  struct Case {
    const char* what;
    std::string content;
  };
  // Each case gets a fresh Fixture; each of these contents must read as absent and log "not
  // found".
  for (const auto& c : std::vector<Case>{{"empty file", ""},
                                         {"not UTF-8", "\xc3\x28"},
                                         {"marker with garbage", "\xff\x01\x02garbage"}}) {
    Fixture f;
    f.plain("access_token", c.content);
    EXPECT_EQ(f.store.get_access_token(), std::nullopt) << c.what;
    EXPECT_EQ(f.lines.back(), "[auth:keychain] get_access_token: not found") << c.what;
  }
  // A key with no file at all logs exactly one line.
  Fixture f;
  EXPECT_EQ(f.store.get_refresh_token(), std::nullopt);
  EXPECT_EQ(f.lines, std::vector<std::string>{"[auth:keychain] get_refresh_token: not found"});
}

TEST(TokenStore, PlainFileOfAnEarlierVersionIsReadAndSealedAtOnce) {
  Fixture f;
  f.plain("refresh_token", "old-plain-refresh");
  EXPECT_EQ(f.store.get_refresh_token(), "old-plain-refresh");
  // After one read the file is sealed, and no .tmp file is left behind; a second read still
  // returns the same value.
  const auto content = f.raw("refresh_token");
  EXPECT_TRUE(platform::is_protected(content));
  EXPECT_EQ(content.find("old-plain-refresh"), std::string::npos);
  EXPECT_FALSE(f.exists("refresh_token.tmp"));
  EXPECT_EQ(f.store.get_refresh_token(), "old-plain-refresh");
  // A later save replaces the resealed file normally.
  ASSERT_TRUE(f.store.save_refresh_token("newer").ok());
  EXPECT_EQ(f.store.get_refresh_token(), "newer");
}

TEST(TokenStore, WriteFailuresNameTheKeyAndNothingIsWrittenInTheClear) {
  base::testing::TempTree tree;
  auto broken = platform::make_data_protection({std::make_shared<BrokenKeys>()});
  std::vector<std::string> lines;
  TokenStore store(tree.root() / "auth", broken, [&](std::string_view l) { lines.emplace_back(l); });
  // With no sealing possible, the save fails naming the key and no file appears.
  auto st = store.save_access_token("tok");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to write access_token: ", 0), 0u) << st.error();
  EXPECT_FALSE(fs::exists(tree.root() / "auth" / "access_token"));

  // A folder that cannot be made: the system's text after the key name.
  tree.write("file", "x");
  // The folder's parent is a regular file, so the folder cannot be created; the error must equal
  // the key prefix followed by the system's text alone.
  TokenStore blocked(tree.root() / "file" / "auth", platform::make_data_protection({platform::make_file_key_store(
                                                         tree.root() / "k.key")}),
                     [](std::string_view) {});
  auto st2 = blocked.save_refresh_token("tok");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error(), "Failed to write refresh_token: Not a directory");
  // A failed write leaves nothing to read.
  EXPECT_EQ(blocked.get_refresh_token(), std::nullopt);
}

TEST(TokenStore, ClearTokensKeepsTheRestAndNeverFails) {
  Fixture f;
  // Clearing an empty store still logs its line.
  f.store.clear_tokens();
  EXPECT_EQ(f.lines, std::vector<std::string>{"[auth:keychain] clear_tokens (keeping refresh_token)"});
  ASSERT_TRUE(f.store.save_access_token("a").ok());
  ASSERT_TRUE(f.store.save_refresh_token("r").ok());
  ASSERT_TRUE(f.store.save_user_info({"e@x", "N", std::nullopt}).ok());
  ASSERT_TRUE(f.store.paired_token_put("p1", "t1").ok());
  // The sealed bytes are kept so the test can show clear_tokens does not rewrite paired_tokens.
  const auto paired = f.raw("paired_tokens");
  f.store.clear_tokens();
  EXPECT_FALSE(f.exists("access_token"));
  EXPECT_FALSE(f.exists("user_info"));
  EXPECT_EQ(f.store.get_refresh_token(), "r");
  EXPECT_EQ(f.raw("paired_tokens"), paired);
  // Sign-out takes the refresh token too, and its line says so.
  ASSERT_TRUE(f.store.save_access_token("a").ok());
  f.lines.clear();
  f.store.clear_tokens(TokenStore::RefreshToken::Remove);
  EXPECT_EQ(f.lines, std::vector<std::string>{"[auth:keychain] clear_tokens (removing refresh_token)"});
  EXPECT_FALSE(f.exists("refresh_token"));
  EXPECT_FALSE(f.exists("access_token"));
  EXPECT_EQ(f.raw("paired_tokens"), paired);
}

TEST(TokenStore, LoggedOutFlagIsExactlyTrue) {
  struct Case {
    std::string content;
    bool logged_out;
  };
  // Only an exact "true" counts: a trailing newline, other case, other words and an empty file all
  // read as not logged out.
  for (const auto& c : std::vector<Case>{{"true", true}, {"true\n", false}, {"True", false}, {"yes", false}, {"", false}}) {
    Fixture f;
    f.plain("logged_out", c.content);
    EXPECT_EQ(f.store.is_logged_out(), c.logged_out) << c.content;
  }
  Fixture f;
  EXPECT_FALSE(f.store.is_logged_out());
  ASSERT_TRUE(f.store.set_logged_out(true).ok());
  EXPECT_TRUE(f.store.is_logged_out());
  ASSERT_TRUE(f.store.set_logged_out(false).ok());
  EXPECT_FALSE(f.exists("logged_out"));
  // Clearing an already absent flag is also ok.
  EXPECT_TRUE(f.store.set_logged_out(false).ok());
}

TEST(TokenStore, UserInfoWrittenFormAndStrictReading) {
  Fixture f;
  ASSERT_TRUE(f.store.save_user_info({"a@b.c", "Анна", std::nullopt}).ok());
  // The written form keeps a null preferred_username rather than leaving it out.
  EXPECT_EQ(user_info_json({"a@b.c", "Анна", std::nullopt}).dump(),
            R"({"email":"a@b.c","name":"Анна","preferred_username":null})");
  EXPECT_EQ(f.store.load_user_info(), (UserInfo{"a@b.c", "Анна", std::nullopt}));

  struct Case {
    const char* text;
    std::optional<UserInfo> want;
  };
  // Covers extra keys, key order, null and wrong-typed preferred_username, a missing or
  // wrong-typed name, a repeated key, a non-object and non-JSON.
  const std::vector<Case> cases{
      {R"({"name":"N","email":"e","extra":1})", UserInfo{"e", "N", std::nullopt}},
      {R"({"email":"e","name":"N","preferred_username":"u"})", UserInfo{"e", "N", "u"}},
      {R"({"email":"e","name":"N","preferred_username":null})", UserInfo{"e", "N", std::nullopt}},
      {R"({"email":"e"})", std::nullopt},
      {R"({"email":"e","name":5})", std::nullopt},
      {R"({"email":"e","name":"N","preferred_username":3})", std::nullopt},
      {R"({"email":"e","email":"f","name":"N"})", std::nullopt},
      {R"(["e","N"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_user_info(c.text), c.want) << c.text;
    // A fresh Fixture per case, so each plain file is read on its own; the store must agree with
    // parse_user_info.
    Fixture g;
    g.plain("user_info", c.text);
    EXPECT_EQ(g.store.load_user_info(), c.want) << c.text;
  }
}

TEST(TokenStore, UserInfoFromReplyIsLenient) {
  using base::json::Json;
  EXPECT_EQ(user_info_from_reply(Json::parse(R"({"email":"e"})")), (UserInfo{"e", "", std::nullopt}));
  EXPECT_EQ(user_info_from_reply(Json::parse(R"({"name":"N"})")), (UserInfo{"", "N", std::nullopt}));
  // A wrong-typed email and a null name become empty strings, while unknown keys such as sub are
  // ignored.
  EXPECT_EQ(user_info_from_reply(Json::parse(R"({"email":1,"name":null,"preferred_username":"u","sub":"x"})")),
            (UserInfo{"", "", "u"}));
  // A non-object reply gives an all-empty profile.
  EXPECT_EQ(user_info_from_reply(Json::parse(R"([1,2])")), (UserInfo{"", "", std::nullopt}));
}

TEST(TokenStore, PairedTokensKeepByteOrderAndSkipNeedlessWrites) {
  Fixture f;
  // The puts include an empty token and an upper-case id; 'B' sorts before 'a' in byte order, and
  // putting 'b' again replaces its value.
  ASSERT_TRUE(f.store.paired_token_put("b", "2").ok());
  ASSERT_TRUE(f.store.paired_token_put("a", "").ok());
  ASSERT_TRUE(f.store.paired_token_put("B", "3").ok());
  ASSERT_TRUE(f.store.paired_token_put("b", "22").ok());
  EXPECT_EQ(f.store.paired_token_lookup("a"), "");
  EXPECT_EQ(f.store.paired_token_lookup("b"), "22");
  EXPECT_EQ(f.store.paired_token_lookup("zz"), std::nullopt);
  // The unsealed file shows both the byte order and the replaced value.
  EXPECT_EQ(*f.protection->unprotect(f.raw("paired_tokens")), R"({"B":"3","a":"","b":"22"})");

  const auto before = f.raw("paired_tokens");
  // Removing an unknown id leaves the stored bytes identical, so no rewrite happened.
  ASSERT_TRUE(f.store.paired_token_remove("nobody").ok());
  EXPECT_EQ(f.raw("paired_tokens"), before);
  ASSERT_TRUE(f.store.paired_token_remove("a").ok());
  EXPECT_EQ(f.store.paired_token_lookup("a"), std::nullopt);

  Fixture g;
  // In an empty store, a removal creates no file.
  ASSERT_TRUE(g.store.paired_token_remove("p").ok());
  EXPECT_FALSE(g.exists("paired_tokens"));
}

TEST(TokenStore, MalformedPairedTokensReadAsEmptyAndAreReplacedOnTheNextWrite) {
  Fixture f;
  f.plain("paired_tokens", R"({"p1":5,"p0":"t0"})");
  EXPECT_EQ(f.store.paired_token_lookup("p1"), std::nullopt);
  EXPECT_EQ(f.store.paired_token_lookup("p0"), std::nullopt);
  // The malformed entries are gone after the next put, since the map started empty.
  ASSERT_TRUE(f.store.paired_token_put("p2", "t2").ok());
  EXPECT_EQ(*f.protection->unprotect(f.raw("paired_tokens")), R"({"p2":"t2"})");
}

TEST(TokenStore, ConcurrentPairedTokenSavesLoseNothing) {
  Fixture f;
  std::vector<std::thread> threads;
  // Sixteen threads each put a different id; all must survive, which needs the lock held across
  // read and write.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&f, i] { ASSERT_TRUE(f.store.paired_token_put("p" + std::to_string(i), "t").ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.store.paired_tokens_load().size(), 16u);
}

// Two processes on one folder, each with its own store and protection over one key file, as
// two runners on one home: every save lands, every read in between opens the sealed file.
TEST(TokenStore, TwoProcessesSavingPairedTokensLoseNothing) {
  Fixture f;
  ASSERT_TRUE(f.store.paired_token_put("seed", "s").ok());  // the key file exists before the fork
  constexpr int kEach = 80;
  const char* tags[] = {"a", "b"};
  // Each child builds its own protection over the same key file, as a separate process would.
  auto codes = base::testing::in_child_processes(2, [&](int child) {
    auto protection = platform::make_data_protection({platform::make_file_key_store(f.tree.root() / "keys" / "k.key")});
    TokenStore store(f.dir, protection, [](std::string_view) {});
    for (int i = 0; i < kEach; ++i) {
      const std::string id = tags[child] + std::to_string(i);
      // i/2 points back to an id this child already wrote (the id itself when i is 0), so each
      // lookup must see an earlier sealed value despite the other process's rewrites.
      const std::string earlier = tags[child] + std::to_string(i / 2);
      if (!store.paired_token_put(id, "token-" + id).ok()) return 1;
      if (store.paired_token_lookup(earlier) != "token-" + earlier) return 2;
      // seed was written before the fork and must survive every rewrite by both children.
      if (store.paired_token_lookup("seed") != "s") return 3;
    }
    return 0;
  });
  // Exit codes 1, 2 and 3 tell which step failed; both children must return 0.
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  const auto map = f.store.paired_tokens_load();
  // 80 ids per child plus seed: 161 entries.
  EXPECT_EQ(map.size(), 2u * kEach + 1);
  for (const char* tag : {"a", "b"})
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(map.count(tag + std::to_string(i)), 1u) << tag << i;
}

TEST(TokenStore, DefaultFolderFollowsTheRoamingFolderOrThePrivateFallback) {
  base::testing::TempTree tree;
  {
    base::testing::EnvOverride env;
    // With XDG_CONFIG_HOME set, the roaming folder is taken from it.
    env.set("XDG_CONFIG_HOME", (tree.root() / "cfg").string());
    EXPECT_EQ(TokenStore::default_dir(), tree.root() / "cfg" / "tech.korvane.hub" / "auth");
  }
  {
    base::testing::EnvOverride env;
    // Without it, the roaming folder is HOME/.config.
    env.unset("XDG_CONFIG_HOME");
    env.set("HOME", (tree.root() / "home").string());
    EXPECT_EQ(TokenStore::default_dir(), tree.root() / "home" / ".config" / "tech.korvane.hub" / "auth");
  }
}

}  // namespace
}  // namespace korvane::plugins::auth
