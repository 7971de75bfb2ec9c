// The staging store on the real file system: names, limits, chunk order, overruns, early
// finishes, discards and the sweep a restart makes.
#include "gcode_stage/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_support.h"

namespace fs = std::filesystem;
using namespace korvane;
using hub::gcode::GcodeStageStore;

namespace {

// Copies a string's characters into the byte vector that write takes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads the whole file in binary mode, so contents compare byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports a symbolic link itself rather than its target; the 07777 mask keeps the
  // permission, setuid, setgid and sticky bits.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct StageStore : ::testing::Test {
  base::testing::TempTree tree;
  // The root does not exist yet, so the first open must create it; the mode checks rely on that.
  fs::path root = tree.root() / "data" / "tech.korvane.hub" / "gcode-stage";
  GcodeStageStore store{root};

  // On an error this fails the test and answers an empty id, so later calls see an unknown id
  // instead of crashing.
  std::string open(std::string_view name, std::uint64_t size) {
    auto id = store.open(name, size);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }
};

}  // namespace

// The table expects only the last component to survive, split on both / and \, including drive and
// UNC prefixes, with Unicode spaces such as U+3000 and U+2028 trimmed. A result that is empty, "."
// or ".." is refused, and the message shows the text as received.
TEST(StageName, CleaningTable) {
  struct Case {
    const char* received;
    const char* cleaned;  // nullptr: refused
  } cases[] = {
      {"part.gcode", "part.gcode"},
      {"../../x.gcode", "x.gcode"},
      {"..\\..\\x.gcode", "x.gcode"},
      {"C:\\Users\\me\\part.gcode", "part.gcode"},
      {"  part.gcode  ", "part.gcode"},
      {"\u3000part.gcode\u2028", "part.gcode"},
      {"\\\\server\\share\\dir\\p.gcode", "p.gcode"},
      {"dir/", "dir"},
      {"деталь.gcode", "деталь.gcode"},
      {"C:/", nullptr},
      {"C:", nullptr},
      {"a/..", nullptr},
      {"  ..  ", nullptr},
      {" . ", nullptr},
      {"\u00A0\u2003", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"\\\\server\\share", nullptr},
  };
  for (const auto& c : cases) {
    auto r = hub::gcode::clean_stage_name(c.received);
    if (c.cleaned) {
      ASSERT_TRUE(r.ok()) << c.received << ": " << r.error();
      EXPECT_EQ(*r, c.cleaned);
    } else {
      ASSERT_FALSE(r.ok()) << c.received;
      EXPECT_EQ(r.error(), std::string("Invalid file name: ") + c.received);
    }
  }
}

TEST(StageId, ThirtyTwoLowerCaseHexDigits) {
  std::set<std::string> seen;
  const std::regex hex("[0-9a-f]{32}");
  // All 200 draws must match the pattern and all must differ; a repeat would leave the set smaller
  // than 200.
  for (int i = 0; i < 200; ++i) {
    auto id = hub::gcode::new_stage_id();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(StageRoot, UnderTheLocalApplicationFolder) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  // With XDG_DATA_HOME set, the local application folder is expected to be share/tech.korvane.hub
  // under it.
  env.set("XDG_DATA_HOME", (tree.root() / "share").string());
  EXPECT_EQ(hub::gcode::gcode_stage_root(), tree.root() / "share" / "tech.korvane.hub" / "gcode-stage");
}

TEST_F(StageStore, OpenWriteFinishDiscard) {
  // The "../../" is dropped, so the file lands as x.gcode directly inside the id's folder.
  std::string id = open("../../x.gcode", 12);
  EXPECT_EQ(id.size(), 32u);
  const fs::path dir = root / id;
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "x.gcode"), 0600u);
  // 4 + 0 + 8 bytes reach exactly the announced 12.
  ASSERT_TRUE(store.write(id, bytes("G28\n")).ok());
  ASSERT_TRUE(store.write(id, bytes("")).ok());  // an empty chunk changes nothing
  ASSERT_TRUE(store.write(id, bytes("G1 X1\nM2")).ok());
  auto path = store.finish(id);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir / "x.gcode");
  EXPECT_EQ(slurp(*path), "G28\nG1 X1\nM2");
  // Finished: chunks are refused, a second finish answers the same path.
  EXPECT_EQ(store.write(id, bytes("")).error(), "The staged file " + id + " is already finished");
  EXPECT_EQ(*store.finish(id), *path);
  store.discard(id);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(store.finish(id).error(), "Unknown staged file " + id);
  store.discard(id);  // again: nothing happens
}

TEST_F(StageStore, SizeLimit) {
  // The limit is 1 << 31 = 2147483648 and the check is "greater than", so exactly the limit passes
  // and one byte more fails.
  auto at_limit = store.open("big.gcode", 2147483648ull);
  EXPECT_TRUE(at_limit.ok());
  auto over = store.open("big.gcode", 2147483649ull);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "The dropped file is too large: 2147483649 bytes, the limit is 2147483648");
  // A refused name is reported before the size.
  EXPECT_EQ(store.open("C:/", 2147483649ull).error(), "Invalid file name: C:/");
}

TEST_F(StageStore, EmptyFileFinishesAtOnce) {
  // A size of 0 is complete from the start: finish succeeds without any write and leaves an empty
  // regular file.
  std::string id = open("empty.gcode", 0);
  auto path = store.finish(id);
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(fs::is_regular_file(*path));
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(StageStore, SameNameTwiceGivesTwoFolders) {
  // Each open draws its own random id and folder, so equal names never collide.
  std::string a = open("part.gcode", 1), b = open("part.gcode", 1);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(root / a));
  EXPECT_TRUE(fs::is_directory(root / b));
}

TEST_F(StageStore, IdsMatchExactly) {
  std::string id = open("p.gcode", 1);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made only of digits has no letters to raise, so the first character is forced to differ
  // and the lookup stays a true miss.
  if (upper == id) upper[0] = 'X';
  EXPECT_EQ(store.write(upper, bytes("x")).error(), "Unknown staged file " + upper);
  EXPECT_EQ(store.finish(upper).error(), "Unknown staged file " + upper);
  // The leading space is not trimmed and shows in the message, hence the two spaces.
  EXPECT_EQ(store.write(" " + id, bytes("x")).error(), "Unknown staged file  " + id);
}

TEST_F(StageStore, OverrunRemovesTheEntryAndItsFolder) {
  std::string id = open("p.gcode", 4);
  ASSERT_TRUE(store.write(id, bytes("abcd")).ok());  // exactly to the announced size
  // After "abcd" no room is left, so 1 > 0: the entry is taken and its folder removed, and a later
  // finish sees an unknown id.
  EXPECT_EQ(store.write(id, bytes("e")).error(), "The dropped file is longer than announced");
  EXPECT_FALSE(fs::exists(root / id));
  EXPECT_EQ(store.finish(id).error(), "Unknown staged file " + id);

  std::string big = open("q.gcode", 3);
  // A first chunk that is already longer than announced (4 > 3) is refused the same way.
  EXPECT_EQ(store.write(big, bytes("abcd")).error(), "The dropped file is longer than announced");
  EXPECT_FALSE(fs::exists(root / big));
}

TEST_F(StageStore, EarlyFinishLeavesTheEntryOpen) {
  std::string id = open("p.gcode", 20);
  ASSERT_TRUE(store.write(id, bytes("0123456789")).ok());
  EXPECT_EQ(store.finish(id).error(), "The dropped file is incomplete: 10 of 20 bytes");
  // The early finish kept the entry open, so the remaining 10 bytes still append and complete it.
  ASSERT_TRUE(store.write(id, bytes("abcdefghij")).ok());
  auto path = store.finish(id);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(slurp(*path), "0123456789abcdefghij");
}

TEST_F(StageStore, DiscardOfAnOpenEntryRemovesItsFolder) {
  std::string id = open("p.gcode", 20);
  ASSERT_TRUE(store.write(id, bytes("0123")).ok());
  store.discard(id);
  EXPECT_FALSE(fs::exists(root / id));
  EXPECT_EQ(store.write(id, bytes("x")).error(), "Unknown staged file " + id);
  // An id that was never registered is ignored without error.
  store.discard("never-registered");
}

TEST_F(StageStore, CreateFailureLeavesNothingBehind) {
  // A name the system cannot create: the id's folder is removed again.
  auto r = store.open(std::string("bad\0name.gcode", 14), 1);
  ASSERT_FALSE(r.ok());
  // 13 + 14 + 2 + 16 = 45 characters, again counted explicitly because of the NUL.
  EXPECT_EQ(r.error(), std::string("Cannot stage bad\0name.gcode: Invalid argument", 45));
  EXPECT_TRUE(fs::is_empty(root));
  auto long_name = store.open(std::string(300, 'n'), 1);
  ASSERT_FALSE(long_name.ok());
  // The folder is made, the 300-byte name fails at open with ENAMETOOLONG, and the folder is
  // removed, so the root is empty again.
  EXPECT_EQ(long_name.error(), "Cannot stage " + std::string(300, 'n') + ": File name too long");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(StageStore, RootThatCannotBeMade) {
  fs::remove_all(root);
  fs::create_directories(root.parent_path());
  // A regular file at the root's path makes creating the root fail, so open stops before any id is
  // drawn.
  std::ofstream(root) << "a file where the folder belongs";
  auto r = store.open("p.gcode", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot stage p.gcode: Not a directory");
}

TEST_F(StageStore, PoisonedLockMakesStagingUnavailable) {
  std::string id = open("p.gcode", 1);
  store.poison_for_testing();
  // This open made its folder and file before locked refused it, then removed them.
  EXPECT_EQ(store.open("q.gcode", 1).error(), "Staging is unavailable");
  EXPECT_EQ(store.write(id, bytes("x")).error(), "Staging is unavailable");
  EXPECT_EQ(store.finish(id).error(), "Staging is unavailable");
  store.discard(id);  // silently nothing
  // Under poison, discard leaves the open entry's folder in place.
  EXPECT_TRUE(fs::exists(root / id));
  // The refused open removed its own folder again.
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++folders;
  EXPECT_EQ(folders, 1u);
}

TEST(StageSweep, ARestartRemovesEveryStagedCopy) {
  base::testing::TempTree tree;
  fs::path root = tree.root() / "gcode-stage";
  std::string kept, open_one;
  {
    GcodeStageStore first(root);
    kept = *first.open("kept.gcode", 1);
    ASSERT_TRUE(first.write(kept, bytes("x")).ok());
    ASSERT_TRUE(first.finish(kept).ok());
    open_one = *first.open("open.gcode", 5);
  }
  tree.write("gcode-stage/stray/left.gcode", "from an older run");
  // Destroying the first store closed its files but left their folders, so the finished copy is
  // still on disk here.
  ASSERT_TRUE(fs::exists(root / kept / "kept.gcode"));
  GcodeStageStore second(root);
  // The second constructor removes the whole root, with both ids and the stray folder. Its map
  // starts empty, so the first store's ids are unknown to it.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(second.finish(kept).error(), "Unknown staged file " + kept);
  // A missing folder is no reason to log.
  base::log::Capture capture;
  GcodeStageStore third(root);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(StageSweep, AFailedSweepIsLoggedAndTheStoreWorks) {
  // Permission bits do not stop the superuser, so the sweep would succeed and nothing would be
  // logged.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only folders";
  base::testing::TempTree tree;
  fs::path root = tree.root() / "gcode-stage";
  tree.write("gcode-stage/locked/inner/file.gcode", "x");
  // With read and execute but no write, the entries inside "locked" cannot be removed, so
  // remove_all fails partway.
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  base::log::Capture capture;
  GcodeStageStore store(root);
  bool logged = false;
  for (const auto& l : capture.lines())
    if (l.level == base::log::Level::Warn && l.target == "korvane_hub_lib::gcode_stage" &&
        l.text.starts_with("Не удалось убрать брошенные G-code из " + root.string() + ": "))
      logged = true;
  EXPECT_TRUE(logged);
  // Write permission is restored before the check. open only needs the root itself, which the
  // failed sweep left in place.
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_TRUE(store.open("p.gcode", 0).ok());
}

TEST(StageSweep, ARootTheSystemRefusesIsLoggedNotFatal) {
  base::testing::TempTree tree;
  fs::path root = tree.root() / std::string(300, 'r');  // longer than any file name may be
  base::log::Capture capture;
  GcodeStageStore store(root);
  auto lines = capture.lines();
  // Exactly one line is expected, the sweep warning. open later fails while creating the root,
  // with the same ENAMETOOLONG text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "korvane_hub_lib::gcode_stage");
  EXPECT_EQ(lines[0].text, "Не удалось убрать брошенные G-code из " + root.string() + ": File name too long");
  EXPECT_EQ(store.open("p.gcode", 0).error(), "Cannot stage p.gcode: File name too long");
}
