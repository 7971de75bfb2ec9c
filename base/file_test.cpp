/*
 * Exercises the atomic writers, the file lock and set_aside_corrupt on a temporary tree, forking
 * child processes where a size limit, a concurrent reader or writer, or a killed writer is needed.
 * Each test checks the outcome on disk: final content, permissions, and which temporaries remain.
 */
#include "base/file.h"
#include "base/file_lock.h"
#include "base/staged_file.h"
#include "base/test_processes.h"
#include "base/test_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using korvane::base::read_file;
using korvane::base::write_file_atomic;

namespace {

// A temporary file of the writer's own, whatever its name.
bool has_tmp_files(const fs::path& dir) {
  // Matches both extensions, so a temporary left under either naming fails the check.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".part" || e.path().extension() == ".tmp") return true;
  return false;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporary) {
  korvane::base::testing::TempTree dir;
  ASSERT_TRUE(write_file_atomic(dir.root(), "bambu-printers.json", "first").ok());
  ASSERT_TRUE(write_file_atomic(dir.root(), "bambu-printers.json", "second").ok());
  EXPECT_EQ(*read_file(dir.root() / "bambu-printers.json"), "second");
  EXPECT_FALSE(has_tmp_files(dir.root()));
  // Masking with perms::all drops the type bits, so the check is exactly owner read and write,
  // 0600.
  EXPECT_EQ(fs::status(dir.root() / "bambu-printers.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteFileAtomic, MissingFolderNamesTheFile) {
  korvane::base::testing::TempTree dir;
  auto st = write_file_atomic(dir.root() / "absent", "printer-credentials.json", "{}");
  ASSERT_FALSE(st.ok());
  // The message pairs the file name with the system text for the missing folder.
  EXPECT_EQ(st.error(), "Не удалось записать printer-credentials.json: No such file or directory");
}

TEST(WriteFileAtomic, ParentThatIsAFileFails) {
  korvane::base::testing::TempTree dir;
  std::ofstream(dir.root() / "plain") << "x";
  // The folder path names a regular file, so staging fails with ENOTDIR's text.
  auto st = write_file_atomic(dir.root() / "plain", "a.json", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Не удалось записать a.json: Not a directory");
}

TEST(WriteFileAtomic, RefusesNamesWithSeparators) {
  korvane::base::testing::TempTree dir;
  // Each of these is refused by the name check before any file is created.
  for (const char* name : {"../x", "a/b", "", ".", ".."}) {
    auto st = write_file_atomic(dir.root(), name, "x");
    EXPECT_FALSE(st.ok()) << name;
  }
}

// A link planted where an older writer put its temporary file is never written through: the
// temporary name is new for every write and created exclusively.
TEST(WriteFileAtomic, TemporaryThatIsALinkIsNotFollowed) {
  korvane::base::testing::TempTree dir;
  std::ofstream(dir.root() / "victim") << "keep";
  // The link's name is not the staged name, which the header gives as a dot-prefixed random .part
  // name, so its target keeps its content.
  fs::create_symlink(dir.root() / "victim", dir.root() / "a.json.tmp");
  auto st = write_file_atomic(dir.root(), "a.json", "new");
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(*read_file(dir.root() / "a.json"), "new");
  EXPECT_EQ(*read_file(dir.root() / "victim"), "keep");
}

TEST(WriteFileAtomic, FailedRenameKeepsOldTargetAndRemovesTemporary) {
  korvane::base::testing::TempTree dir;
  // A non-empty folder in place of the target makes the final rename fail.
  fs::create_directories(dir.root() / "a.json" / "inner");
  auto st = write_file_atomic(dir.root(), "a.json", "new");
  ASSERT_FALSE(st.ok());
  // Only the prefix is checked, because the system text for renaming a file onto a non-empty
  // folder is not pinned here.
  EXPECT_EQ(st.error().rfind("Не удалось записать a.json: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir.root() / "a.json" / "inner"));
  EXPECT_FALSE(has_tmp_files(dir.root()));
}

TEST(WriteFileAtomic, FailedWriteKeepsOldContent) {
  korvane::base::testing::TempTree dir;
  ASSERT_TRUE(write_file_atomic(dir.root(), "a.json", "old content").ok());
  // The limit is set in a forked child so the test process keeps its own; the child reports only
  // through its exit code.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A file-size limit makes the write itself fail, even for root.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // 64 KiB is well over the 1024-byte limit; with SIGXFSZ ignored the child survives the
    // over-limit write and sees EFBIG's text.
    auto st = write_file_atomic(dir.root(), "a.json", std::string(64 * 1024, 'x'));
    bool ok = !st.ok() && st.error() == "Не удалось записать a.json: File too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once the child has ended, the parent checks that the old content and no temporary remain.
  EXPECT_EQ(*read_file(dir.root() / "a.json"), "old content");
  EXPECT_FALSE(has_tmp_files(dir.root()));
}

TEST(WriteFileAtomic, ReaderProcessNeverSeesAPartialFile) {
  korvane::base::testing::TempTree dir;
  // Both contents span several 64 KiB reads of read_file, so a reader meeting a partly written
  // file would get text equal to neither.
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(dir.root(), "f.json", a).ok());
  pid_t reader = ::fork();
  if (reader == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int reads = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = read_file(dir.root() / "f.json");
      if (!got.ok() || (*got != a && *got != b)) ::_exit(1);
      ++reads;
    }
    ::_exit(reads > 0 ? 0 : 2);
  }
  int status = 0;
  // The parent rewrites the file, alternating b and a from i = 0, for as long as waitpid with
  // WNOHANG returns 0, that is until the reader exits.
  for (int i = 0; ::waitpid(reader, &status, WNOHANG) == 0; ++i)
    ASSERT_TRUE(write_file_atomic(dir.root(), "f.json", i % 2 ? a : b).ok());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReplaceFileAtomic, FailsWithTheSystemTextAlone) {
  korvane::base::testing::TempTree tree;
  EXPECT_TRUE(korvane::base::replace_file_atomic(tree.root(), "a.json", "{}").ok());
  auto st = korvane::base::replace_file_atomic(tree.root() / "missing", "a.json", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No such file or directory");
  auto named = korvane::base::write_file_atomic(tree.root() / "missing", "a.json", "{}");
  EXPECT_EQ(named.error(), "Не удалось записать a.json: No such file or directory");
}

// Two processes replacing one file at once: every write succeeds and every read sees one whole
// version, never a torn or missing file.
TEST(ReplaceFileAtomic, TwoProcessesWritingOneFile) {
  korvane::base::testing::TempTree tree;
  const std::string a(100000, 'a');
  const std::string b(150000, 'b');
  ASSERT_TRUE(korvane::base::replace_file_atomic(tree.root(), "f.json", a).ok());
  // Children 0 and 1 write b and a, and child 2 reads; exit code 1 marks a torn read and 2 a
  // failed write.
  auto codes = korvane::base::testing::in_child_processes(3, [&](int child) {
    for (int i = 0; i < 150; ++i) {
      if (child == 2) {
        auto got = read_file(tree.root() / "f.json");
        if (!got.ok() || (*got != a && *got != b)) return 1;
      } else if (!korvane::base::replace_file_atomic(tree.root(), "f.json", child ? a : b).ok()) {
        return 2;
      }
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(has_tmp_files(tree.root()));
}

// Read, change, write under the lock in two processes: no increment is lost.
TEST(FileLock, TwoProcessesLoseNoUpdate) {
  korvane::base::testing::TempTree tree;
  ASSERT_TRUE(korvane::base::replace_file_atomic(tree.root(), "count", "0").ok());
  constexpr int kEach = 200;
  // Each increment holds the lock from read to replace; without it both could read the same count
  // and one increment would vanish, leaving less than 400.
  auto codes = korvane::base::testing::in_child_processes(2, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      auto lock = korvane::base::FileLock::acquire(tree.root(), "count");
      if (!lock.ok()) return 1;
      auto text = read_file(tree.root() / "count");
      if (!text.ok()) return 2;
      if (!korvane::base::replace_file_atomic(tree.root(), "count", std::to_string(std::stoi(*text) + 1)).ok()) return 3;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(*read_file(tree.root() / "count"), std::to_string(2 * kEach));
  // acquire created the lock file with mode 0600.
  EXPECT_EQ(fs::status(tree.root() / ".count.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileLock, MissingFolderFailsWithTheSystemText) {
  korvane::base::testing::TempTree tree;
  // Opening the lock file in the missing folder fails, and its errno text is the whole error.
  auto lock = korvane::base::FileLock::acquire(tree.root() / "missing", "a.json");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), "No such file or directory");
}

// A writer killed before its commit leaves its temporary; the next holder of the file's lock
// removes it, and nothing that is not a temporary of that very file.
TEST(FileLock, TakingItRemovesTheFilesLeftOverTemporaries) {
  korvane::base::testing::TempTree tree;
  const auto& dir = tree.root();
  // The child takes the lock, stages half a write and kills itself, so neither commit nor any
  // destructor removes the temporary.
  auto codes = korvane::base::testing::in_child_processes(1, [&](int) {
    auto lock = korvane::base::FileLock::acquire(dir, "a.json");
    auto file = korvane::base::StagedFile::create(dir / "a.json", korvane::base::StagedFile::Kind::private_file);
    if (!lock.ok() || !file.ok() || !(*file)->write("half").ok()) return 1;
    ::kill(::getpid(), SIGKILL);
    return 2;
  });
  ASSERT_EQ(codes, (std::vector<int>{-1}));
  ASSERT_TRUE(has_tmp_files(dir)) << "the killed write left its temporary";

  // The 40-character name makes the 32-character cut below look like a prefix of another file's
  // temporary, which the second acquire must leave.
  const std::string long_name(40, 'n');
  const std::vector<std::string> kept = {
      ".a.json.0123456789AB.part",  // upper-case digits: not a name of ours
      ".a.json.0123456789a.part",   // one digit short
      ".a.json.b.0123456789ab.part",  // the temporary of a.json.b
      ".b.json.0123456789ab.part",
      "a.json.0123456789ab.part",
      "." + long_name.substr(0, 32) + ".0123456789ab.part",  // cut: may be another long name's
  };
  for (const auto& name : kept) tree.write(name, "other");
  // A folder and a regular file, both shaped like a temporary of a.json, check that only the
  // regular one is removed.
  fs::create_directory(dir / ".a.json.00000000000a.part");
  tree.write(".a.json.fedcba987654.part", "left");

  {
    // Taking the lock on a.json removes the killed child's temporary and the "left" file, then
    // releases it at the end of the block.
    auto lock = korvane::base::FileLock::acquire(dir, "a.json");
    ASSERT_TRUE(lock.ok()) << lock.error();
  }
  // Taking the long name's lock must spare the cut name, whose prefix matches but whose full name
  // does not.
  auto lock = korvane::base::FileLock::acquire(dir, long_name);
  ASSERT_TRUE(lock.ok()) << lock.error();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  expected.push_back(".a.json.00000000000a.part");  // a folder is no temporary
  expected.push_back(".a.json.lock");
  expected.push_back("." + long_name + ".lock");
  std::sort(expected.begin(), expected.end());
  // What remains is exactly the kept names, the folder and the two lock files.
  EXPECT_EQ(names, expected);
}

// A kept-aside name already taken, by anything, is never replaced: the next numbered one is used.
TEST(SetAsideCorrupt, TakesTheFirstFreeNameAndReplacesNothing) {
  korvane::base::testing::TempTree tree;
  const auto& dir = tree.root();
  const auto file = tree.write("s.json", "broken");
  // The plain name, a -1 folder and a dangling -2 link are all taken, so the move must land on -3.
  tree.write("s.json.corrupt-7", "kept before");
  fs::create_directory(dir / "s.json.corrupt-7-1");
  fs::create_symlink(dir / "nowhere", dir / "s.json.corrupt-7-2");
  auto kept = korvane::base::set_aside_corrupt(file, 7);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // With the counter always on the base name, the result is s.json.corrupt-7-3, not a name built
  // on -7-2.
  EXPECT_EQ(*kept, dir / "s.json.corrupt-7-3");
  EXPECT_EQ(*read_file(*kept), "broken");
  EXPECT_EQ(*read_file(dir / "s.json.corrupt-7"), "kept before");
  EXPECT_TRUE(fs::is_directory(dir / "s.json.corrupt-7-1"));
  EXPECT_TRUE(fs::is_symlink(dir / "s.json.corrupt-7-2"));
  EXPECT_FALSE(fs::exists(file));

  // The file is gone after the first move, so the second call fails with ENOENT's text.
  auto missing = korvane::base::set_aside_corrupt(file, 7);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}
