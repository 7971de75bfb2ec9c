/*
 * Tests SettingsStore against real files in a temporary tree. They check the file's exact text,
 * reloading by a second store, the parsing rules, write failures and poisoning. They also cover
 * the setting aside of unreadable files under clock-stamped names and merging with changes from
 * other stores, processes and threads. A ManualClock fixes the seconds in the kept-aside names so
 * the tests can name them exactly.
 */
#include "plugins/device/settings_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_processes.h"
#include "base/test_support.h"

namespace korvane::plugins::device {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;

using base::testing::read_text;

class SettingsTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tree_.root() / "tech.korvane.hub"; }
  fs::path file() const { return folder() / kSettingsFile; }
  // The lock file FileLock takes next to settings.json; several tests put a directory here so that
  // acquiring it fails.
  fs::path lock_file() const { return folder() / ".settings.json.lock"; }
  void write_file(const std::string& content) { tree_.write(file().lexically_relative(tree_.root()), content); }
  std::optional<Json> get(const SettingsStore& s, const std::string& key) {
    auto v = s.get(key);
    EXPECT_TRUE(v.ok());
    // Fails the test on a poisoned store and then answers nothing, so callers only compare values.
    return v.ok() ? *v : std::nullopt;
  }
  base::testing::TempTree tree_;
};

TEST_F(SettingsTest, OneValueOnAnEmptyStoreWritesOneIndentedMember) {
  SettingsStore s(folder());
  // The constructor never creates the folder or the file; the first set does both.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(s.set("theme", "dark").ok());
  // Two-blank indentation and no newline at the end, as settings_text writes it.
  EXPECT_EQ(read_text(file()), "{\n  \"theme\": \"dark\"\n}");
}

TEST_F(SettingsTest, ValuesOfEveryKindSurviveARestart) {
  const Json values[] = {nullptr, true, 42, -7, 1.5, "Студия", Json::array({1, "a", nullptr}),
                         Json{{"nested", Json{{"deep", Json::array()}}}, {"empty", Json::object()}}};
  {
    SettingsStore s(folder());
    int i = 0;
    for (const auto& v : values) ASSERT_TRUE(s.set("k" + std::to_string(i++), v).ok());
    // The empty string is an ordinary key.
    ASSERT_TRUE(s.set("", "empty key").ok());
  }
  SettingsStore again(folder());
  int i = 0;
  for (const auto& v : values) EXPECT_EQ(get(again, "k" + std::to_string(i++)), v);
  EXPECT_EQ(get(again, ""), Json("empty key"));
  EXPECT_FALSE(get(again, "K0")) << "keys are case-sensitive";
}

TEST_F(SettingsTest, NullAndNeverSetBothAnswerNothingOrNull) {
  SettingsStore s(folder());
  ASSERT_TRUE(s.set("cleared", nullptr).ok());
  // At store level a stored null is a present value, unlike a never-set key; only the plugin's
  // reply flattens the two.
  EXPECT_EQ(get(s, "cleared"), Json(nullptr));
  EXPECT_FALSE(get(s, "never"));
}

TEST_F(SettingsTest, TheSecondValueReplacesTheFirst) {
  SettingsStore s(folder());
  ASSERT_TRUE(s.set("a", 1).ok());
  ASSERT_TRUE(s.set("a", 2).ok());
  EXPECT_EQ(get(s, "a"), Json(2));
  // The whole file is rewritten on each set, so only the last value appears.
  EXPECT_EQ(read_text(file()), "{\n  \"a\": 2\n}");
}

TEST_F(SettingsTest, AKeyTwiceInTheFileLoadsTheLaterValue) {
  write_file(R"({"a": 1, "b": {"x": 1, "x": 2}, "a": 3})");
  SettingsStore s(folder());
  EXPECT_EQ(get(s, "a"), Json(3));
  // The later value wins inside nested objects as well as at the top level.
  EXPECT_EQ(get(s, "b"), (Json{{"x", 2}}));
}

TEST_F(SettingsTest, MalformedFilesLoadEmptyAndAreKeptBeforeTheFirstWrite) {
  // Each text is rejected by parse_settings: not an object, text after the object, cut short, a
  // lone string, and two with raw bytes.
  const std::string cases[] = {
      "[1, 2]",
      R"({"a": 1} {"b": 2})",
      R"({"a": 1)",
      "\"text\"",
      std::string("{\"a\": \"\xFF\"}"),
      "\xEF\xBB\xBF{}",
  };
  for (const auto& content : cases) {
    base::testing::TempTree tree;
    const auto dir = tree.root() / "app";
    tree.write("app/settings.json", content);
    base::ManualClock clock;
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
    SettingsStore s(dir, clock);
    EXPECT_FALSE(get(s, "a")) << content;
    EXPECT_EQ(read_text(dir / "settings.json"), content) << "untouched at start";
    ASSERT_TRUE(s.set("b", 1).ok());
    // The suffix is the wall clock's whole seconds at the set, here exactly the value given to
    // set_wall.
    EXPECT_EQ(read_text(dir / "settings.json.corrupt-1765800000"), content);
    EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"b\": 1\n}");
    // Only the file found at start is kept; later writes just replace.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(s.set("c", 2).ok());
    // After the first set the file parses, so the second set merges it instead of keeping a copy.
    EXPECT_FALSE(fs::exists(dir / "settings.json.corrupt-1765800005"));
  }
}

TEST_F(SettingsTest, WhiteSpaceAroundTheObjectIsFine) {
  write_file(" \t\r\n{\"a\": 1}\n\r\t ");
  SettingsStore s(folder());
  EXPECT_EQ(get(s, "a"), Json(1));
  ASSERT_TRUE(s.set("b", 2).ok());
  // No copy was made at all; the loop checks that no other suffix appeared either.
  EXPECT_FALSE(fs::exists(file().string() + ".corrupt-0"));
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos);
}

TEST_F(SettingsTest, WriteFailuresKeepTheValueInMemory) {
  SettingsStore s(folder());
  fs::create_directories(lock_file());  // a folder takes the lock's place after the start
  auto st = s.set("a", "new");
  ASSERT_FALSE(st.ok());
  // The lock fails with the system's message after the value is already in the map, so get still
  // sees it.
  EXPECT_EQ(st.error(), "Failed to write settings: Is a directory");
  EXPECT_EQ(get(s, "a"), Json("new"));

  tree_.write("blocked", "x");
  SettingsStore d(tree_.root() / "blocked" / "app");
  auto made = d.set("a", 1);
  // A plain file where a parent folder must go makes create_private_dirs fail before any lock is
  // taken.
  EXPECT_EQ(made.error(), "Failed to create dir: Not a directory");
  EXPECT_EQ(get(d, "a"), Json(1));
}

TEST_F(SettingsTest, AWriteCatchesUpWithTheNextSuccessfulSet) {
  SettingsStore s(folder());
  fs::create_directories(lock_file());
  EXPECT_FALSE(s.set("a", 1).ok());
  fs::remove(lock_file());
  ASSERT_TRUE(s.set("b", 2).ok());
  // The failed key stayed pending, so the next save writes it along with b.
  EXPECT_EQ(read_text(file()), "{\n  \"a\": 1,\n  \"b\": 2\n}");
}

TEST_F(SettingsTest, APoisonedStoreRefusesBoth) {
  SettingsStore s(folder());
  ASSERT_TRUE(s.set("a", 1).ok());
  s.poison_for_testing();
  EXPECT_EQ(s.get("a").error(), "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(s.set("a", 2).error(), "Lock poisoned: poisoned lock: another task failed inside");
  // The poisoned set did not touch the file.
  EXPECT_EQ(read_text(file()), "{\n  \"a\": 1\n}");
}

TEST_F(SettingsTest, AnUnreadableEntryAtStartIsKeptAsideToo) {
  // settings.json is a directory: stat finds it and reading it fails, so the store starts empty.
  fs::create_directories(file() / "inside");
  base::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
  SettingsStore s(folder(), clock);
  ASSERT_TRUE(s.set("a", 1).ok());
  // The whole directory, contents included, is moved to the kept-aside name.
  EXPECT_TRUE(fs::is_directory(folder() / "settings.json.corrupt-1765800000/inside"));
  EXPECT_EQ(read_text(file()), "{\n  \"a\": 1\n}");
}

// A file that read at start and was broken by hand since is kept aside like one unreadable at
// start, before the next change replaces it; the values this store holds go into the new file.
TEST_F(SettingsTest, AFileBrokenWhileRunningIsKeptAsideBeforeTheNextChange) {
  write_file(R"({"keep": 1})");
  base::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
  SettingsStore s(folder(), clock);
  ASSERT_TRUE(s.set("a", 1).ok());
  const std::string broken = R"({"keep": 1, "hand-edited": tru)";
  write_file(broken);
  clock.advance(std::chrono::seconds(7));
  base::log::Capture log;
  // The file no longer parses at this set, so it is kept aside with the advanced seconds,
  // 1765800000 plus 7, as suffix.
  ASSERT_TRUE(s.set("b", 2).ok());
  EXPECT_EQ(read_text(folder() / "settings.json.corrupt-1765800007"), broken);
  // keep survives because it was loaded at start and is still in the store's map; a and b come
  // from this store.
  EXPECT_EQ(parse_settings(read_text(file())), (std::map<std::string, Json>{{"a", 1}, {"b", 2}, {"keep", 1}}));
  EXPECT_TRUE(log.contains("kept aside as settings.json.corrupt-1765800007"));
}

// A name kept earlier is never replaced: the next free numbered name takes the file.
TEST_F(SettingsTest, AKeptAsideFileIsNeverReplaced) {
  write_file("{\"broken\": ");
  tree_.write("tech.korvane.hub/settings.json.corrupt-1765800000", "kept before");
  fs::create_directory(folder() / "settings.json.corrupt-1765800000-1");
  // A dangling symlink also counts as a taken name.
  fs::create_symlink(folder() / "nowhere", folder() / "settings.json.corrupt-1765800000-2");
  base::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
  SettingsStore s(folder(), clock);
  ASSERT_TRUE(s.set("a", 1).ok());
  EXPECT_EQ(read_text(folder() / "settings.json.corrupt-1765800000"), "kept before");
  EXPECT_TRUE(fs::is_directory(folder() / "settings.json.corrupt-1765800000-1"));
  EXPECT_TRUE(fs::is_symlink(folder() / "settings.json.corrupt-1765800000-2"));
  // With the base name, -1 and -2 all taken, the next free number, 3, gets the broken text.
  EXPECT_EQ(read_text(folder() / "settings.json.corrupt-1765800000-3"), "{\"broken\": ");
  EXPECT_EQ(read_text(file()), "{\n  \"a\": 1\n}");
}

// Both stores found the file unreadable at start, in one second. The first change keeps the
// file aside; the second reads the first one's file again under the lock and keeps its values.
TEST_F(SettingsTest, TwoStoresOfAnUnreadableFileKeepItOnceAndLoseNoKey) {
  write_file("{\"broken\": ");
  base::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
  SettingsStore a(folder(), clock);
  SettingsStore b(folder(), clock);
  // a finds the broken file under the lock, keeps it aside and writes from_a.
  ASSERT_TRUE(a.set("from_a", 1).ok());
  // b now finds a readable file, so it merges from_a instead of keeping a second copy.
  ASSERT_TRUE(b.set("from_b", 2).ok());
  EXPECT_EQ(parse_settings(read_text(file())), (std::map<std::string, Json>{{"from_a", 1}, {"from_b", 2}}));
  EXPECT_EQ(read_text(folder() / "settings.json.corrupt-1765800000"), "{\"broken\": ");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings.json.lock", "settings.json", "settings.json.corrupt-1765800000"}));
  EXPECT_EQ(get(a, "from_a"), Json(1));
  // After saving, b's map is the merged one, so it answers for a's key too.
  EXPECT_EQ(get(b, "from_a"), Json(1));
}

// A save killed before its rename leaves its temporary; the next save removes it.
TEST_F(SettingsTest, ASaveRemovesTheTemporariesOfAKilledOne) {
  SettingsStore s(folder());
  ASSERT_TRUE(s.set("a", 1).ok());
  tree_.write("tech.korvane.hub/.settings.json.0123456789ab.part", "{\"half");
  tree_.write("tech.korvane.hub/.other.json.0123456789ab.part", "someone else's");
  // Only temporaries named after settings.json are removed; the other file's is left.
  ASSERT_TRUE(s.set("b", 2).ok());
  EXPECT_FALSE(fs::exists(folder() / ".settings.json.0123456789ab.part"));
  EXPECT_TRUE(fs::exists(folder() / ".other.json.0123456789ab.part"));
}

// Two windows' stores on one file: each set keeps what the other saved meanwhile.
TEST_F(SettingsTest, TwoProcessesSettingKeysLoseNone) {
  constexpr int kEach = 60;
  SettingsStore early(folder());  // made before either saved anything
  // Each child has its own store, and only the file lock keeps their saves from losing keys; 60
  // keys each gives 120.
  auto codes = base::testing::in_child_processes(2, [&](int child) {
    SettingsStore s(folder());
    for (int i = 0; i < kEach; ++i)
      if (!s.set(fmt::format("{}{}", child ? "b" : "a", i), i).ok()) return 1;
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  auto back = parse_settings(read_text(file()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u * kEach);
  // The store that saw neither keeps them too, and its own change wins for its key.
  ASSERT_TRUE(early.set("a0", "mine").ok());
  back = parse_settings(read_text(file()));
  EXPECT_EQ(back->size(), 2u * kEach);
  EXPECT_EQ(back->at("a0"), Json("mine"));
  // The save also updated early's map with the merged file.
  EXPECT_EQ(get(early, "b5"), Json(5));
}

TEST_F(SettingsTest, ConcurrentSetsAllLand) {
  SettingsStore s(folder());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.set(fmt::format("t{}-{}", t, i), i).ok());
    });
  for (auto& t : threads) t.join();
  auto back = parse_settings(read_text(file()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 80u);
}

}  // namespace
}  // namespace korvane::plugins::device
