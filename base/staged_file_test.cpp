/*
 * Checks StagedFile through its public calls: create a writer for a target path, write bytes to
 * it, then commit or abandon. Each test compares the target's content and the folder's listing
 * before and after, so an early change to the target or a leftover temporary file shows up. The
 * cases cover new and existing targets, kept modes, links under both kinds, paths that cannot be
 * written, a write that hits a file size limit in a forked child, names up to 255 bytes,
 * staged_name's bounded format, and two writers of one target.
 */
#include "base/staged_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace fs = std::filesystem;
using korvane::base::testing::TempTree;
using korvane::base::StagedFile;

namespace {

// The whole file read in binary mode; a missing or unreadable file gives an empty string, because
// the stream then yields no characters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name in the folder: a staged write must leave nothing of its own behind.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  // directory_iterator never lists "." or "..", so a folder holding only the target gives exactly
  // one name.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted so the listing can be compared with a fixed vector whatever order the directory
  // returns.
  std::sort(out.begin(), out.end());
  return out;
}

// Views the string's own characters as bytes, without copying; a temporary string passed in lives
// until the end of the full expression that holds the write call.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(StagedFile, OldContentStaysUntilCommit) {
  TempTree tree;
  auto target = tree.write("out.bin", "old content");
  auto file = StagedFile::create(target);
  ASSERT_TRUE(file.ok()) << file.error();
  const std::string next = "new content, longer than the old";
  // Only the first 4 bytes go in this write; the rest follow later, to show that partial content
  // never reaches the target.
  ASSERT_TRUE((*file)->write(bytes(next), 4).ok());
  EXPECT_EQ(read(target), "old content");
  // The temporary file lives in the target's own folder.
  EXPECT_EQ((*file)->temporary().parent_path(), target.parent_path());
  ASSERT_TRUE((*file)->write(bytes(next) + 4, next.size() - 4).ok());
  EXPECT_EQ(read(target), "old content");
  ASSERT_TRUE((*file)->commit().ok());
  EXPECT_EQ(read(target), next);
  // After the commit only the target is left: the temporary name is gone from the folder.
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"out.bin"});
}

// Two ways of not committing, an explicit abandon and plain destruction, must both leave the old
// bytes and no temporary file.
TEST(StagedFile, AbandonedWriteLeavesOldFileAndNoTemporary) {
  TempTree tree;
  auto target = tree.write("keep.txt", "precious");
  {
    auto file = StagedFile::create(target);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write(bytes("partial"), 7).ok());
    (*file)->abandon();
  }
  EXPECT_EQ(read(target), "precious");
  {
    // Dropped without commit: the same.
    auto file = StagedFile::create(target);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write(bytes("partial"), 7).ok());
  }
  EXPECT_EQ(read(target), "precious");
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"keep.txt"});
}

TEST(StagedFile, NewFileAppearsOnlyAtCommit) {
  TempTree tree;
  auto target = tree.root() / "fresh.txt";
  auto file = StagedFile::create(target);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE((*file)->commit().ok());
  EXPECT_TRUE(fs::exists(target));
  // A commit with nothing written still creates the target, as an empty file.
  EXPECT_EQ(read(target), "");
}

TEST(StagedFile, ReplacedFileKeepsItsMode) {
  TempTree tree;
  auto target = tree.write("mode.txt", "x");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto file = StagedFile::create(target);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->write(bytes("y"), 1).ok());
  ASSERT_TRUE((*file)->commit().ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file-type bits,
  // so 0640 compares exactly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(StagedFile, ChosenLinkReplacesItsTarget) {
  TempTree tree;
  auto real = tree.write("real.txt", "old");
  auto link = tree.root() / "link.txt";
  fs::create_symlink(real, link);
  auto file = StagedFile::create(link);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->write(bytes("new"), 3).ok());
  ASSERT_TRUE((*file)->commit().ok());
  // With the default kind the link stays a link and the file it points to gets the new bytes.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "new");
}

TEST(StagedFile, FolderOrMissingFolderFails) {
  TempTree tree;
  auto dir = StagedFile::create(tree.root());
  ASSERT_FALSE(dir.ok());
  // The errors carry the system's own error texts for a directory and for a missing parent folder.
  EXPECT_EQ(dir.error(), "Is a directory");
  auto missing = StagedFile::create(tree.root() / "no" / "such.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A disk that fills up half-way (a file size limit stands in for it, in a child process so the
// limit does not reach the other tests): the write fails, the old file is intact, nothing is left.
TEST(StagedFile, FullDiskDuringWriteLeavesOldFile) {
  TempTree tree;
  auto target = tree.write("big.bin", "the old file");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 4096 bytes against an 8192-byte write, so the write must fail
    // part-way; the hard limit cannot be raised again, which is harmless in a child.
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto file = StagedFile::create(target);
    // Each failing step exits with its own code (2, 3, 4), so the parent's status names the step;
    // _exit skips the test framework's teardown in the child.
    if (!file.ok()) ::_exit(2);
    std::string block(8192, 'x');
    auto st = (*file)->write(bytes(block), block.size());
    if (st.ok()) ::_exit(3);
    // With SIGXFSZ ignored, the write fails with EFBIG instead of killing the child, and its text
    // is expected in the error.
    if (st.error() != "File too large") ::_exit(4);
    (*file)->abandon();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "the old file");
  // Checked in the parent after the child is gone: the old content and a folder holding only the
  // target.
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"big.bin"});
}

// A name of up to 255 bytes is a valid name: the temporary name must not grow with it.
TEST(StagedFile, AnyValidNameCanBeWritten) {
  std::string cyrillic;
  while (cyrillic.size() + 2 <= 254) cyrillic += "я";
  cyrillic += "x";  // 255 bytes, the temporary name cut between two-byte letters
  // 237, 254 and 255 bytes sit around and at the usual 255-byte name limit; short names are the
  // plain case.
  const std::vector<std::string> cases = {"a", std::string(237, 'n'), std::string(254, 'n'), std::string(255, 'n'),
                                          cyrillic};
  for (auto kind : {StagedFile::Kind::user_file, StagedFile::Kind::private_file}) {
    for (const auto& name : cases) {
      TempTree tree;
      auto file = StagedFile::create(tree.root() / name, kind);
      ASSERT_TRUE(file.ok()) << name.size() << ": " << file.error();
      // 51 is the most staged_name can give: 1 + 32 + 1 + 12 + 5, as the next test shows.
      EXPECT_LE((*file)->temporary().filename().string().size(), 51u);
      ASSERT_TRUE((*file)->write(bytes("content"), 7).ok());
      ASSERT_TRUE((*file)->commit().ok());
      EXPECT_EQ(read(tree.root() / name), "content");
      // Each case gets a fresh tree, so the listing must be exactly the one name.
      EXPECT_EQ(names(tree.root()), std::vector<std::string>{name});
    }
  }
}

TEST(StagedFile, TemporaryNameIsBoundedAndCutBetweenCharacters) {
  EXPECT_EQ(korvane::base::staged_name("a.json").substr(0, 8), ".a.json.");
  const auto staged = korvane::base::staged_name(std::string(40, 'z'));
  EXPECT_EQ(staged.substr(0, 34), "." + std::string(32, 'z') + ".");
  // A leading dot, 32 name bytes, a dot, 12 bytes that differ between calls (the last check here),
  // then ".part".
  EXPECT_EQ(staged.size(), 1 + 32 + 1 + 12 + 5u);
  EXPECT_EQ(staged.substr(staged.size() - 5), ".part");
  // The 32nd byte would be the first half of a letter: the letter goes whole.
  const auto odd = korvane::base::staged_name(std::string(31, 'z') + "ж");
  // The prefix holds only the 31 'z' bytes before its dot: the two-byte letter is not split, so
  // the name part is 31 bytes, not 32.
  EXPECT_EQ(odd.substr(0, 33), "." + std::string(31, 'z') + ".");
  EXPECT_NE(korvane::base::staged_name("same"), korvane::base::staged_name("same"));
}

// Two writers of one file at once (in one process, as two commands, or after a fork) each get a
// temporary file of their own: neither can publish or remove the other's half-written bytes.
TEST(StagedFile, TwoWritersOfOneFileKeepApart) {
  TempTree tree;
  auto target = tree.root() / "shared.bin";
  auto first = StagedFile::create(target, StagedFile::Kind::private_file);
  auto second = StagedFile::create(target, StagedFile::Kind::private_file);
  ASSERT_TRUE(first.ok() && second.ok());
  // Distinct temporaries, so the interleaved writes below cannot mix.
  EXPECT_NE((*first)->temporary(), (*second)->temporary());
  ASSERT_TRUE((*first)->write(bytes("first, whole"), 12).ok());
  ASSERT_TRUE((*second)->write(bytes("sec"), 3).ok());
  ASSERT_TRUE((*first)->commit().ok());
  EXPECT_EQ(read(target), "first, whole");
  // The second writer's earlier "sec" survived the first writer's commit.
  ASSERT_TRUE((*second)->write(bytes("ond, whole"), 10).ok());
  ASSERT_TRUE((*second)->commit().ok());
  // "sec" and "ond, whole" together give the 13 bytes "second, whole", which replace the first
  // writer's 12 bytes whole.
  EXPECT_EQ(read(target), "second, whole");
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"shared.bin"});
}

TEST(StagedFile, PrivateFileIsOwnerOnlyAndReplacesALinkItself) {
  TempTree tree;
  auto victim = tree.write("victim", "keep");
  auto link = tree.root() / "store.json";
  fs::create_symlink(victim, link);
  auto file = StagedFile::create(link, StagedFile::Kind::private_file);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE((*file)->write(bytes("mine"), 4).ok());
  ASSERT_TRUE((*file)->commit().ok());
  // With private_file the link itself is replaced by a regular file, and the file it pointed to
  // keeps its bytes.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read(link), "mine");
  EXPECT_EQ(read(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  // The new file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
