/*
 * Tests folder lookup: each XDG variable is used only when absolute, HOME falls back to the user
 * database, and no home at all is an error. The fixture gives each private_fallback_dir case its
 * own temporary root and clears XDG_RUNTIME_DIR, so each test sets up one situation in the usual
 * places and checks both the answer and, with lstat, what was left on disk.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::platform {
namespace {
namespace fs = std::filesystem;
using base::testing::EnvOverride;
using base::testing::TempTree;

// One row per XDG folder: the variable, the folder under home used without it, and the function
// under test.
struct XdgFolder {
  const char* variable;
  const char* under_home;
  std::function<base::Result<fs::path>()> resolve;
};

const XdgFolder kFolders[] = {
    {"XDG_CONFIG_HOME", ".config", roaming_data_dir},
    {"XDG_DATA_HOME", ".local/share", local_data_dir},
    {"XDG_CACHE_HOME", ".cache", cache_dir},
};

// Only an absolute value is taken; relative, dot-relative, empty and unset values each give $HOME
// plus the folder's default.
TEST(platform_folders, absolute_xdg_value_wins_and_anything_else_falls_back_to_home) {
  struct Value {
    std::optional<std::string> text;  // nullopt: unset
    bool used;
  };
  const Value values[] = {
      {"/srv/xdg/place", true},
      {"relative/place", false},
      {"./place", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& folder : kFolders) {
    for (const auto& value : values) {
      SCOPED_TRACE(fmt::format("{}={}", folder.variable, value.text.value_or("<unset>")));
      EnvOverride env;
      env.set("HOME", "/home/someone");
      if (value.text) env.set(folder.variable, *value.text);
      else env.unset(folder.variable);

      auto dir = folder.resolve();
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(*dir, value.used ? fs::path(*value.text) : fs::path("/home/someone") / folder.under_home);
    }
  }
}

TEST(platform_folders, home_comes_from_the_user_database_when_unset_or_empty) {
  // The expected home is read from the user database directly; a user without one skips the test.
  const passwd* me = ::getpwuid(::getuid());
  if (me == nullptr || me->pw_dir == nullptr || *me->pw_dir == '\0') {
    GTEST_SKIP() << "this user has no home in the user database";
  }
  const fs::path home = me->pw_dir;
  // Unset and empty HOME must both lead to the user database.
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    EnvOverride env;
    if (unset) env.unset("HOME");
    else env.set("HOME", "");
    for (const auto& folder : kFolders) {
      env.unset(folder.variable);
      auto dir = folder.resolve();
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(*dir, home / folder.under_home);
    }
  }
}

TEST(platform_folders, no_home_anywhere_is_an_error) {
  // Becoming a user with no entry needs setuid, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
  // Probes upward from 54321 for a uid with no user database entry.
  uid_t stranger = 54321;
  while (::getpwuid(stranger) != nullptr) ++stranger;

  // The threadsafe style runs the death test in a fresh run of the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setuid(stranger) != 0) std::_Exit(2);
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        auto dir = roaming_data_dir();
        std::fprintf(stderr, "%s\n", dir.ok() ? dir->c_str() : dir.error().c_str());
        std::_Exit(dir.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), fmt::format("HOME is unset and uid {} has no home", stranger));
}

// private_fallback_dir

std::string mode_of(const fs::path& p) {
  struct stat st {};
  // lstat, so a link is reported as a link rather than as what it points to.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  // Gives "missing", or "dir", "link" or "other" with the octal mode bits, such as "dir 700".
  return fmt::format("{}{:o}", S_ISDIR(st.st_mode) ? "dir " : S_ISLNK(st.st_mode) ? "link " : "other ",
                     st.st_mode & 07777);
}

class platform_fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root would make temp_root the relative path "tmp".
    ASSERT_FALSE(tree.root().empty());
    temp_root = tree.root() / "tmp";
    fs::create_directory(temp_root);
    usual = temp_root / fmt::format("korvanehub-{}", ::geteuid());
    // Without this the runtime folder of the machine running the test would be picked first.
    env.unset("XDG_RUNTIME_DIR");
  }
  // A fresh folder made by mkdtemp beside the usual one.
  void expect_random(const fs::path& dir) {
    EXPECT_EQ(dir.parent_path(), temp_root);
    // mkdtemp's name is the usual name plus "-" and random characters.
    EXPECT_TRUE(dir.filename().string().starts_with(usual.filename().string() + "-")) << dir;
    EXPECT_NE(dir, usual);
    EXPECT_EQ(mode_of(dir), "dir 700");
  }

  TempTree tree;
  EnvOverride env;
  fs::path temp_root;
  fs::path usual;
};

TEST_F(platform_fallback, uses_a_private_runtime_folder) {
  const fs::path runtime = tree.root() / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", runtime.string());

  // The temp root is not touched once the runtime folder works.
  EXPECT_EQ(private_fallback_dir(temp_root), runtime / "korvanehub");
  EXPECT_EQ(mode_of(runtime / "korvanehub"), "dir 700");
  EXPECT_EQ(mode_of(usual), "missing");
}

TEST_F(platform_fallback, passes_over_a_runtime_folder_that_is_not_private) {
  const fs::path good = tree.root() / "run";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const fs::path open = tree.root() / "run-open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  fs::create_directory_symlink(good, tree.root() / "run-link");

  // Each must be passed over: not absolute, open to others, a link, or absent.
  const std::string cases[] = {
      "",                                    // empty
      "run",                                 // relative
      (tree.root() / "run-open").string(),   // group and others may enter
      (tree.root() / "run-link").string(),   // a link, even to a good folder
      (tree.root() / "run-missing").string(),
  };
  for (const auto& runtime : cases) {
    SCOPED_TRACE(runtime);
    env.set("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(private_fallback_dir(temp_root), usual);
    EXPECT_EQ(mode_of(usual), "dir 700");
  }
  // Nothing was created through the link or in the open folder.
  EXPECT_EQ(mode_of(good / "korvanehub"), "missing");
  EXPECT_EQ(mode_of(open / "korvanehub"), "missing");
}

TEST_F(platform_fallback, tightens_its_own_folder_with_a_loose_mode) {
  fs::create_directory(usual);
  ::chmod(usual.c_str(), 0777);

  EXPECT_EQ(private_fallback_dir(temp_root), usual);
  EXPECT_EQ(mode_of(usual), "dir 700");
}

TEST_F(platform_fallback, never_follows_a_link_in_place_of_the_folder) {
  const fs::path target = tree.root() / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, usual);

  const fs::path dir = private_fallback_dir(temp_root);
  expect_random(dir);
  // The link and its target are both left as they were.
  EXPECT_EQ(mode_of(usual), "link 777");
  EXPECT_EQ(mode_of(target), "dir 755");
  // The same process keeps the same folder.
  EXPECT_EQ(private_fallback_dir(temp_root), dir);
}

TEST_F(platform_fallback, passes_over_a_folder_of_someone_else) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directory(usual);
  ::chmod(usual.c_str(), 0700);
  // Owned by uid 54321, the folder fails the ownership check and is not changed.
  ASSERT_EQ(::chown(usual.c_str(), 54321, 54321), 0);

  expect_random(private_fallback_dir(temp_root));
  struct stat st {};
  ASSERT_EQ(::lstat(usual.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
}

TEST_F(platform_fallback, passes_over_a_file_in_place_of_the_folder) {
  // A plain file at the usual name makes mkdir fail with EEXIST and the lstat check fail.
  tree.write(usual.lexically_relative(tree.root()), "x");
  expect_random(private_fallback_dir(temp_root));
}

TEST_F(platform_fallback, nowhere_to_create_gives_a_path_that_cannot_be_created) {
  // A file as the temp root makes both mkdir and mkdtemp under it fail.
  const fs::path file_root = tree.write("not-a-folder", "x");

  const fs::path dir = private_fallback_dir(file_root);
  EXPECT_FALSE(dir.string().starts_with(tree.root().string())) << dir;
  std::error_code ec;
  // The answer must be a path where creating folders fails.
  EXPECT_FALSE(fs::create_directories(dir / "tech.korvane.hub" / "printers", ec));
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace korvane::platform
