/*
 * Checks that TempTree makes its folder under TMPDIR with the given prefix and an owner-only mode,
 * removes it on scope exit and on an exception, and throws when TMPDIR names a missing folder or a
 * file.
 */
#include "base/temp_tree.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace fs = std::filesystem;
using korvane::base::testing::EnvOverride;
using korvane::base::testing::TempTree;

TEST(TempTree, MakesItsFolderInTheTemporaryFolderAndRemovesAllOfIt) {
  TempTree outer;
  EnvOverride env;
  // temp_directory_path reads TMPDIR, so the tree is made inside outer and can be checked there.
  env.set("TMPDIR", outer.root().string());
  fs::path made;
  {
    TempTree tree("korvane-registry-fuzz");
    made = tree.root();
    EXPECT_EQ(made.parent_path(), outer.root());
    EXPECT_EQ(made.filename().string().rfind("korvane-registry-fuzz-", 0), 0u) << made;
    // mkdtemp makes the folder with mode 0700.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    tree.write("a/b/c.txt", "text");
    EXPECT_EQ(korvane::base::testing::read_text(made / "a/b/c.txt"), "text");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_empty(outer.root()));
}

// A test that ends in an exception still leaves nothing.
TEST(TempTree, AnExceptionLeavesNothing) {
  fs::path made;
  try {
    TempTree tree;
    made = tree.root();
    tree.write("deep/kept.txt", "x");
    throw std::runtime_error("the test failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));
}

// Without a temporary folder it refuses, rather than write relative to the working folder.
TEST(TempTree, ThrowsWhenNoFolderCanBeMade) {
  TempTree outer;
  EnvOverride env;
  env.set("TMPDIR", (outer.root() / "missing").string());
  EXPECT_THROW(TempTree(), std::runtime_error);
  outer.write("file", "");
  env.set("TMPDIR", (outer.root() / "file").string());
  EXPECT_THROW(TempTree(), std::runtime_error);
  // The failed attempt leaves the file standing in for TMPDIR untouched.
  EXPECT_TRUE(fs::is_regular_file(outer.root() / "file"));
}
