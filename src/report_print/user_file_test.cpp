/*
 * Tests write_user_file in a temporary folder: the mode a new file gets under a set umask, a
 * replaced file keeping its mode with its content replaced whole, a failed write under a file size
 * limit, a followed link, and folder errors. ProcessSettings holds the process-wide umask and
 * limit so each test can change them.
 */
#include "report_print/user_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"

namespace fs = std::filesystem;
using namespace korvane;
using hub::report_print::write_user_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the umask and the file size limit at the end of a test.
struct ProcessSettings {
  // umask sets 022 and returns the mask in force before it, which the destructor puts back.
  mode_t mask = ::umask(022);
  rlimit fsize{};
  ProcessSettings() { ::getrlimit(RLIMIT_FSIZE, &fsize); }
  ~ProcessSettings() {
    ::umask(mask);
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    ::signal(SIGXFSZ, SIG_DFL);
  }
};

}  // namespace

TEST(WriteUserFile, ANewFileGetsTheUmaskMode) {
  base::testing::TempTree tree;
  ProcessSettings settings;
  ::umask(027);
  auto path = tree.root() / "May report";  // no extension is added
  ASSERT_TRUE(write_user_file(path, "%PDF-1.7 new").ok());
  EXPECT_EQ(*base::read_file(path), "%PDF-1.7 new");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"May report"});
}

TEST(WriteUserFile, AnExistingFileIsReplacedWholeAndKeepsItsMode) {
  base::testing::TempTree tree;
  // The file is replaced whole: the five-byte write leaves no tail of the old 10000 bytes.
  auto path = tree.write("report.pdf", std::string(10000, 'o'));
  ::chmod(path.c_str(), 0604);
  ASSERT_TRUE(write_user_file(path, "short").ok());
  EXPECT_EQ(*base::read_file(path), "short");
  EXPECT_EQ(mode_of(path), 0604u);
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"report.pdf"});
}

// Writing in place (create or truncate, then write) would leave the user's old file cut short;
// the old file must survive a write that fails half-way.
TEST(WriteUserFile, AFailedWriteLeavesTheOldFileIntact) {
  base::testing::TempTree tree;
  ProcessSettings settings;
  // The 3000-byte old file fits under the 4096-byte limit set below, while the 100000-byte write
  // goes past it.
  const std::string old(3000, 'o');
  auto path = tree.write("report.pdf", old);
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; keeping the hard limit lets it be raised back afterwards.
  rlimit small{4096, settings.fsize.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = write_user_file(path, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &settings.fsize);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File too large");
  EXPECT_EQ(*base::read_file(path), old);
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"report.pdf"});  // no temporary left
}

TEST(WriteUserFile, AChosenLinkIsFollowed) {
  base::testing::TempTree tree;
  auto target = tree.write("real/report.pdf", "old");
  fs::create_symlink(target, tree.root() / "link.pdf");
  ASSERT_TRUE(write_user_file(tree.root() / "link.pdf", "new").ok());
  EXPECT_TRUE(fs::is_symlink(tree.root() / "link.pdf"));
  EXPECT_EQ(*base::read_file(target), "new");
}

TEST(WriteUserFile, Failures) {
  base::testing::TempTree tree;
  fs::create_directories(tree.root() / "folder");
  EXPECT_EQ(write_user_file(tree.root() / "folder", "x").error(), "Is a directory");
  EXPECT_EQ(write_user_file(tree.root() / "missing" / "x.pdf", "x").error(), "No such file or directory");
}
