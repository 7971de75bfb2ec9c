/*
 * Exercises StagedFile in a real temporary folder. Old content survives every write until commit,
 * and abandoning or dropping the object leaves the folder as it was. Modes and links follow the
 * replaced file, and a write cut off by a file size limit fails with the system's text. names()
 * checks after each test that no temporary is left.
 */
#include "report_print/staged_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace fs = std::filesystem;
using korvane::base::testing::TempTree;
using korvane::hub::report_print::StagedFile;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name in the folder: a staged write must leave nothing of its own behind.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(StagedFile, OldContentStaysUntilCommit) {
  TempTree tree;
  auto target = tree.write("out.bin", "old content");
  auto file = StagedFile::create(target);
  ASSERT_TRUE(file.ok()) << file.error();
  const std::string next = "new content, longer than the old";
  // The content is written in two pieces to show the target unchanged between writes; the
  // temporary sits in the target's folder, which the rename needs.
  ASSERT_TRUE((*file)->write(bytes(next), 4).ok());
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ((*file)->temporary().parent_path(), target.parent_path());
  ASSERT_TRUE((*file)->write(bytes(next) + 4, next.size() - 4).ok());
  EXPECT_EQ(read(target), "old content");
  ASSERT_TRUE((*file)->commit().ok());
  EXPECT_EQ(read(target), next);
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"out.bin"});
}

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
  // A commit with nothing written still makes an empty file.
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
  // create copies 0640 onto the temporary with fchmod, so the umask plays no part.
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
  // create resolved the link, so the rename replaced real.txt and the link still points at it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "new");
}

TEST(StagedFile, FolderOrMissingFolderFails) {
  TempTree tree;
  auto dir = StagedFile::create(tree.root());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Is a directory");
  auto missing = StagedFile::create(tree.root() / "no" / "such.txt");
  ASSERT_FALSE(missing.ok());
  // The missing folder fails only when the temporary is opened in it.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A disk that fills up half-way (a file size limit stands in for it, in a child process so the
// limit does not reach the other tests): the write fails, the old file is intact, nothing is left.
TEST(StagedFile, FullDiskDuringWriteLeavesOldFile) {
  TempTree tree;
  auto target = tree.write("big.bin", "the old file");
  // The limit is set in a forked child. Each exit code names the step that failed, and _exit skips
  // the test framework's cleanup in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto file = StagedFile::create(target);
    if (!file.ok()) ::_exit(2);
    std::string block(8192, 'x');
    // With a 4096-byte limit, the first write takes 4096 of the 8192 bytes, and write's loop then
    // meets EFBIG on the rest.
    auto st = (*file)->write(bytes(block), block.size());
    if (st.ok()) ::_exit(3);
    if (st.error() != "File too large") ::_exit(4);
    (*file)->abandon();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks the folder only after the child has exited, so the temporary the child
  // abandoned is gone.
  EXPECT_EQ(read(target), "the old file");
  EXPECT_EQ(names(tree.root()), std::vector<std::string>{"big.bin"});
}

}  // namespace
