/*
 * Drives profile_save and profile_load against a temporary tree and checks the files they leave:
 * hashed folder names, twenty-digit revision names, golden text, conflicts, the order of checks,
 * and how an unreadable or failing newest revision can be replaced. The ProfileTest fixture builds
 * a store over its own temporary directory for each test. Its save_outcome and load_outcome
 * helpers fold each result into a string that one comparison can check. Two tests without the
 * fixture pin down write_revision_file's conflict and cleanup and the revision file naming rules.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "velquist-labels/labels_test_support.h"
#include "velquist-labels/revision_files.h"
#include "velquist-labels/store.h"

namespace korvane::velquist {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// Only the hashes of these ids appear on disk. The hex constants are the folder names the tests
// expect for kAccount, for "p1" and for " p1 ".
const std::string kAccount = R"(["issuer-a","42"])";
const std::string kAccountDir = "425414b86583319ca016cd0fc4ddba16d935c710f7a8e00d4d14464902ab762d";
const std::string kP1Dir = "f64551fcd6f07823cb87971cfb91446425da18286b3ab1ef935e0cbd7a69f68a";
const std::string kBlankP1Dir = "081fcc204ef003a570e758f298eaf2c6a593f6e131c708dff7d0a4b889b92b6b";
const std::string kProfileConflict = "CONFLICT: printer profile changed; reopen the recording";

class ProfileTest : public ::testing::Test {
 protected:
  fs::path root() const { return tree_.root() / "velquist-labels"; }
  fs::path p1_dir() const { return root() / "printer-profiles" / kAccountDir / kP1Dir; }

  // Success becomes "revision N" and failure becomes the error text, so each outcome is checked
  // with a single string comparison.
  std::string save_outcome(std::string_view printer, const PrinterProfile& p, std::uint64_t expected) {
    auto r = store_.profile_save(kAccount, printer, p, expected);
    return r.ok() ? "revision " + std::to_string(r->revision) : r.error();
  }
  // Three outcomes: the error text, "none" when no profile is saved, or the loaded revision.
  std::string load_outcome(std::string_view printer) {
    auto r = store_.profile_load(kAccount, printer);
    if (!r) return r.error();
    return *r ? "revision " + std::to_string((*r)->revision) : "none";
  }

  base::testing::TempTree tree_;
  // Declared after tree_, so the temporary tree exists before root() is read here; members
  // initialize in declaration order.
  VelquistStore store_{root()};
};

TEST_F(ProfileTest, FirstSaveCreatesRevisionOneUnderTheGoldenFolder) {
  EXPECT_EQ(load_outcome("p1"), "none");
  PrinterProfile p;
  p.printerModel = "X1C";
  auto saved = store_.profile_save(kAccount, "p1", p, 0);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(compact_text(*saved),
            R"({"schema":1,"profile":{"printerModel":"X1C","camera":"","cameraPosition":null},"revision":1})");
  EXPECT_TRUE(fs::is_regular_file(p1_dir() / "00000000000000000001.json"));
  // The compact reply and the indented file differ only in layout: the stored text puts a space
  // after each colon.
  EXPECT_NE(read_all(p1_dir() / "00000000000000000001.json").find("\"cameraPosition\": null"), std::string::npos);
  // The folder now holds revision 1, so expected 0 is stale and refused. Passing the loaded
  // revision 1 writes 2.
  EXPECT_EQ(save_outcome("p1", p, 0), kProfileConflict);
  EXPECT_EQ(save_outcome("p1", p, 1), "revision 2");
  auto loaded = store_.profile_load(kAccount, "p1");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->profile, p);
}

// A default profile at revision 2 must equal the same golden file the record tests compare
// stored_record_text against.
TEST_F(ProfileTest, TheSecondRevisionMatchesTheGoldenFile) {
  ASSERT_EQ(save_outcome("p1", PrinterProfile{}, 0), "revision 1");
  ASSERT_EQ(save_outcome("p1", PrinterProfile{}, 1), "revision 2");
  EXPECT_EQ(read_all(p1_dir() / "00000000000000000002.json"), read_all(testing::testdata("profile_revision_2.json")));
}

TEST_F(ProfileTest, PrinterIdentityIsCheckedTrimmedButNamedAsGiven) {
  // A blank id is refused once trimmed, and a 513-character id is over the limit.
  EXPECT_EQ(load_outcome("   "), "Invalid printer identity");
  EXPECT_EQ(save_outcome("   ", PrinterProfile{}, 0), "Invalid printer identity");
  EXPECT_EQ(save_outcome(std::string(513, 'p'), PrinterProfile{}, 0), "Invalid printer identity");
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 0), "revision 1");
  // " p1 " is a different printer from "p1", so it starts at revision 1 in its own folder.
  EXPECT_EQ(save_outcome(" p1 ", PrinterProfile{}, 0), "revision 1");
  EXPECT_TRUE(fs::exists(root() / "printer-profiles" / kAccountDir / kBlankP1Dir / "00000000000000000001.json"));
  // Load and save both refuse an empty account key.
  EXPECT_EQ(store_.profile_load("", "p1").error(), "Sign in to save annotations");
  EXPECT_EQ(store_.profile_save("", "p1", PrinterProfile{}, 0).error(), "Sign in to save annotations");
}

TEST_F(ProfileTest, ProfileChecksComeBeforeTheDisk) {
  PrinterProfile long_model;
  long_model.printerModel.assign(257, 'm');
  EXPECT_EQ(save_outcome("p1", long_model, 0), "Invalid printer profile");
  PrinterProfile edge;
  edge.cameraPosition = CameraPosition{100.5, 0};
  EXPECT_EQ(save_outcome("p1", edge, 0), "Invalid camera position");
  // Neither refusal reached the disk: the store's root folder was never created.
  EXPECT_FALSE(fs::exists(root()));
  // 100 is an accepted camera position, where 100.5 was not.
  edge.cameraPosition = CameraPosition{100, 0};
  EXPECT_EQ(save_outcome("p1", edge, 0), "revision 1");
}

TEST_F(ProfileTest, StoredSchemaOtherThanOneBlocksLoadAndSave) {
  write_all(p1_dir() / "00000000000000000001.json",
            R"({"schema": 2, "profile": {"printerModel": "", "camera": "", "cameraPosition": null}, "revision": 1})");
  EXPECT_EQ(load_outcome("p1"), "Unsupported printer profile schema");
  // Even naming the stored revision does not get past an unsupported schema, unlike a failing
  // check in the next test.
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 1), "Unsupported printer profile schema");
}

TEST_F(ProfileTest, AStoredProfileThatFailsItsCheckCanBeReplacedByNamingItsRevision) {
  write_all(p1_dir() / "00000000000000000003.json",
            R"({"schema": 1, "profile": {"printerModel": "", "camera": "", "cameraPosition": [101, 0]}, "revision": 3})");
  EXPECT_EQ(load_outcome("p1"), "Invalid camera position");
  // Expected 0 is refused with the check's message. Naming the failing file's revision 3 replaces
  // it with 4.
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 0), "Invalid camera position");
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 3), "revision 4");
}

// Formerly an unreadable newest profile locked the printer's profile for good.
TEST_F(ProfileTest, AnUnreadableNewestProfileCanBeReplacedByNamingItsRevision) {
  const std::string whole =
      R"({"schema": 1, "profile": {"printerModel": "X1C", "camera": "", "cameraPosition": null}, "revision": 2})";
  write_all(p1_dir() / "00000000000000000001.json", whole);
  // Cut at 46 bytes, the newest file ends inside a string. Revision 1 is readable, but load
  // reports the error rather than falling back to it.
  write_all(p1_dir() / "00000000000000000002.json", whole.substr(0, 46));
  const std::string error = "EOF while parsing a string at line 1 column 46";
  EXPECT_EQ(load_outcome("p1"), error);
  // Passing the readable older revision is not enough; only the newest file's revision, 2, lets
  // the save through.
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 1), error);
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 2), "revision 3");
  EXPECT_EQ(load_outcome("p1"), "revision 3");

  // A directory under a revision name gives the operating system's read error, and again naming
  // revision 4 gets past it.
  fs::create_directory(p1_dir() / "00000000000000000004.json");
  EXPECT_EQ(load_outcome("p1"), "Is a directory (os error 21)");
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 3), "Is a directory (os error 21)");
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 4), "revision 5");
  EXPECT_EQ(load_outcome("p1"), "revision 5");
}

// A link is never read as a profile, but its name is taken: the save goes above it instead of
// meeting it at the link step.
TEST_F(ProfileTest, ALinkNamedAsTheNextRevisionIsPassedOver) {
  fs::create_directories(p1_dir());
  write_all(tree_.root() / "elsewhere.json", "{}");
  fs::create_symlink(tree_.root() / "elsewhere.json", p1_dir() / "00000000000000000001.json");
  EXPECT_EQ(load_outcome("p1"), "none");
  // Load finds no profile, so current is 0, but the link's name counts and the save lands on 2.
  EXPECT_EQ(save_outcome("p1", PrinterProfile{}, 0), "revision 2");
  EXPECT_EQ(load_outcome("p1"), "revision 2");
  EXPECT_EQ(std::distance(fs::directory_iterator(p1_dir()), fs::directory_iterator()), 2)
      << "the link and the new revision, no temporary name";
}

// The name taken at the link step (another process's save in between) answers the
// annotation's conflict text for a profile too.
TEST_F(ProfileTest, ATakenNameAtTheLinkStepAnswersTheAnnotationConflictText) {
  fs::create_directories(p1_dir());
  write_all(p1_dir() / "00000000000000000001.json", "{}");
  // Called directly on a name that already exists, the state another process's save would leave.
  EXPECT_EQ(write_revision_file(p1_dir(), 1, "{}").error(), std::string(kAnnotationConflict));
  EXPECT_EQ(std::distance(fs::directory_iterator(p1_dir()), fs::directory_iterator()), 1)
      << "the temporary name is removed";
}

TEST_F(ProfileTest, ProfilesAreIndependentOfAnnotationsAndOfOtherAccounts) {
  ASSERT_EQ(save_outcome("p1", PrinterProfile{}, 0), "revision 1");
  // Another account with the same printer id sees nothing, and the profile does not appear among
  // the account's annotations.
  auto other = store_.profile_load(R"(["issuer-b","42"])", "p1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST(WriteRevisionFile, ATakenNameIsTheConflictAndTheTemporaryNameGoes) {
  base::testing::TempTree tree;
  const fs::path dir = tree.root() / "r";
  // The folder r does not exist beforehand, and the first write succeeds anyway.
  ASSERT_TRUE(write_revision_file(dir, 1, "{}").ok());
  EXPECT_EQ(write_revision_file(dir, 1, "{\"x\":1}").error(), std::string(kAnnotationConflict));
  // The losing write leaves the existing file's bytes untouched.
  EXPECT_EQ(read_all(dir / "00000000000000000001.json"), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // EACCES maps to the operating system's own text, not the conflict text.
  EXPECT_EQ(revision_conflict(EACCES), "Permission denied (os error 13)");
}

TEST(RevisionFileNames, TwentyDigitsAndJson) {
  EXPECT_EQ(revision_file_name(7), "00000000000000000007.json");
  // The largest 64-bit value has exactly twenty digits, so every revision fits the fixed width.
  EXPECT_EQ(revision_file_name(UINT64_MAX), "18446744073709551615.json");
  EXPECT_EQ(revision_of_file_name("00000000000000000007.json"), 7u);
  EXPECT_EQ(revision_of_file_name("18446744073709551615.json"), UINT64_MAX);
  // Refused: one past the 64-bit maximum, nineteen digits, an uppercase extension, a non-digit, a
  // non-numeric name and a trailing suffix.
  for (const char* bad : {"18446744073709551616.json", "0000000000000000007.json", "00000000000000000007.JSON",
                          "0000000000000000000a.json", "notes.json", "00000000000000000007.json.tmp"})
    EXPECT_FALSE(revision_of_file_name(bad).has_value()) << bad;
}

}  // namespace
}  // namespace korvane::velquist
