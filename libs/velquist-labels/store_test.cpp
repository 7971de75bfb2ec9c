/*
 * Exercises the annotation store against a real temporary folder tree, with a manual clock pinned
 * at kSavedAt so every update time is known in advance. Each fixture test gets its own store over
 * root(), and its helpers turn load and save results into short strings ("none", "revision N" or
 * the exact error text), so each expected outcome is a whole-string comparison. Files are also
 * planted or spoiled by hand beside the store's own, to check which names count as revisions,
 * which contents are skipped or reported, and which save numbers follow. Separate tests fork
 * processes for the cross-process race and for a full file system in a private mount namespace.
 */
#include "velquist-labels/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_support.h"
#include "velquist-labels/labels_test_support.h"
#include "velquist-labels/revision_files.h"

namespace korvane::velquist {
namespace {

namespace fs = std::filesystem;
using testing::clean_review;
using testing::defect_review;
using testing::file_source;
using testing::moonraker_source;
using testing::read_all;
using testing::write_all;

// The account key of sub 42 at issuer-a, and the folder names it and the sample source give.
const std::string kAccount = R"(["issuer-a","42"])";
// Golden folder names: the first test checks that these equal sha256_hex(kAccount) and
// recording_key(moonraker_source()), and every path built from recording_dir() relies on them.
const std::string kAccountDir = "425414b86583319ca016cd0fc4ddba16d935c710f7a8e00d4d14464902ab762d";
const std::string kRecordingDir = "84e307262f5c0f8ce68b523d528ce4333e1337c3fac584758ce2a1fac68f46f8";
// The exact text of a stale save; tests compare it as a whole string, so any change in wording
// fails them.
const std::string kConflict = "CONFLICT: annotation changed; reopen to load the saved version";
// Milliseconds since the epoch that the clock reports; a save made at this time must carry it as
// updatedMs.
constexpr std::uint64_t kSavedAt = 1700000000123;

class StoreTest : public ::testing::Test {
 protected:
  // Pinning wall time makes updatedMs fixed, which the byte-for-byte comparison with the golden
  // first-save file needs.
  StoreTest() { clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kSavedAt))); }

  // A subfolder of the temporary tree rather than the tree itself, so fs::exists(root()) can show
  // that nothing was created.
  fs::path root() const { return tree_.root() / "velquist-labels"; }
  // The account-hash/recording-hash layout that moonraker_source() saved under kAccount lands in.
  fs::path recording_dir() const { return root() / kAccountDir / kRecordingDir; }

  // Sorted so that comparisons do not depend on enumeration order; the error_code overload turns a
  // missing folder into an empty list instead of an exception.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A failed save is only a non-fatal expectation here; the default Annotation lets the test run
  // on and report its later checks too.
  Annotation saved(const Source& source, const Review& review, std::uint64_t expected) {
    auto r = store_.labels_save(kAccount, source, review, expected);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Annotation{};
  }

  // Three outcomes, three strings: the error text, "none" when the folder has no valid revision,
  // or "revision N".
  std::string load_outcome(const Source& source = moonraker_source()) {
    auto r = store_.labels_load(kAccount, source);
    if (!r) return r.error();
    if (!*r) return "none";
    return "revision " + std::to_string((*r)->revision);
  }

  // Always saves clean_review(), so only the expected revision and the source vary between calls.
  std::string save_outcome(std::uint64_t expected, const Source& source = moonraker_source()) {
    auto r = store_.labels_save(kAccount, source, clean_review(), expected);
    return r.ok() ? "revision " + std::to_string(r->revision) : r.error();
  }

  base::testing::TempTree tree_;
  base::ManualClock clock_;
  // Declared after tree_ and clock_, so both exist when the store is built from root() and keeps
  // its reference to clock_.
  VelquistStore store_{root(), clock_};
};

TEST_F(StoreTest, FolderNamesAreTheGoldenHashesAndTheFirstSaveMatchesTheGoldenFile) {
  // Pins the compact key text of the sample source: any added space or member changes this length.
  EXPECT_EQ(recording_key_text(moonraker_source()).size(), 27u);
  EXPECT_EQ(sha256_hex(kAccount), kAccountDir);
  EXPECT_EQ(*recording_key(moonraker_source()), kRecordingDir);
  EXPECT_FALSE(fs::exists(root())) << "nothing is created before the first save";

  const Annotation a = saved(moonraker_source(), clean_review(), 0);
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(a.updatedMs, kSavedAt);
  // Revision file names are 20 zero-padded decimal digits, enough for the largest 64-bit value
  // 18446744073709551615, so revision 1 is 00000000000000000001.json.
  EXPECT_EQ(names_in(recording_dir()), std::vector<std::string>{"00000000000000000001.json"});
  EXPECT_EQ(read_all(recording_dir() / "00000000000000000001.json"),
            read_all(testing::testdata("annotation_first_save.json")));
  // The 0777 mask drops the file-type bits, leaving only permissions: 0600 for revision files and
  // 0700 for folders.
  struct stat st {};
  ASSERT_EQ(::stat((recording_dir() / "00000000000000000001.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(recording_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file recording is named by its digest alone, letters as given.
  const std::string digest = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  // Mixed-case digest letters are hashed as given; the title test shows that all-lower and
  // all-upper digests become two recordings.
  EXPECT_EQ(*recording_key(file_source(digest)), "8886165b60a1a8cefbcc140c5f300dcfc6e11de58b4dbed1e038bd666c14e349");
}

// A missing account folder is an empty listing and a load of "none", not an error.
TEST_F(StoreTest, AnAccountWithoutAFolderHasNothing) {
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(load_outcome(), "none");
}

// Trace: the first save against 0 makes revision 1; 0 is now stale, and 2 is refused as well, so
// the expected revision must equal the newest exactly, not merely be at least it. Refused saves
// write nothing, so one file remains until a save against 1 makes revision 2.
TEST_F(StoreTest, SavesAddRevisionsAndStaleSavesConflict) {
  EXPECT_EQ(save_outcome(0), "revision 1");
  EXPECT_EQ(save_outcome(0), kConflict);
  EXPECT_EQ(save_outcome(2), kConflict);
  EXPECT_EQ(names_in(recording_dir()), std::vector<std::string>{"00000000000000000001.json"});
  EXPECT_EQ(save_outcome(1), "revision 2");
  EXPECT_EQ(load_outcome(), "revision 2");
  EXPECT_EQ(names_in(recording_dir()),
            (std::vector<std::string>{"00000000000000000001.json", "00000000000000000002.json"}));
}

// Each of these fails on its arguments alone (empty printer id, unknown verdict, empty account
// key), and the final check shows none of them created root().
TEST_F(StoreTest, RefusalsBeforeAnyFileWork) {
  Source bad = moonraker_source();
  bad.printerId.clear();
  Review bad_review = clean_review();
  bad_review.verdict = "fine";
  EXPECT_EQ(store_.labels_save(kAccount, bad, clean_review(), 0).error(), "Invalid recording identity");
  EXPECT_EQ(store_.labels_load(kAccount, bad).error(), "Invalid recording identity");
  EXPECT_EQ(store_.labels_save(kAccount, moonraker_source(), bad_review, 0).error(), "Invalid annotation");
  EXPECT_EQ(store_.labels_save("", moonraker_source(), clean_review(), 0).error(), "Sign in to save annotations");
  EXPECT_EQ(store_.labels_load("", moonraker_source()).error(), "Sign in to save annotations");
  EXPECT_EQ(store_.labels_list("").error(), "Sign in to save annotations");
  EXPECT_FALSE(fs::exists(root()));
}

// A changed title keeps the same folder, so the save against 1 makes revision 2 and stores the new
// title. A file recording's key leaves out its printer id, so p1 and p2 share a folder, while
// letter case in the digest does not. That gives three folders: the sample, the lower-case file
// and the upper-case file.
TEST_F(StoreTest, TitleIsNoPartOfTheKeyButDigestLettersAre) {
  saved(moonraker_source(), clean_review(), 0);
  Source retitled = moonraker_source();
  retitled.title = "Другое имя";
  const Annotation second = saved(retitled, clean_review(), 1);
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(second.source.title, "Другое имя");

  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  Source on_p1 = file_source(lower);
  on_p1.printerId = "p1";
  Source on_p2 = file_source(lower);
  on_p2.printerId = "p2";
  saved(on_p1, clean_review(), 0);
  EXPECT_EQ(saved(on_p2, clean_review(), 1).revision, 2u);
  EXPECT_EQ(saved(file_source(upper), clean_review(), 0).revision, 1u);
  EXPECT_EQ(names_in(root() / kAccountDir).size(), 3u);
}

// Clock steps of 5 seconds: "a" revision 1 at t, "b" at t+5, "a" revision 2 at t+10. Only the
// newest of each recording is listed, so "a" (t+10) comes before "b" (t+5).
TEST_F(StoreTest, ListShowsTheNewestOfEachRecordingNewestUpdateFirst) {
  saved(moonraker_source("a"), clean_review(), 0);
  clock_.set_wall(clock_.wall() + std::chrono::seconds(5));
  saved(moonraker_source("b"), clean_review(), 0);
  clock_.set_wall(clock_.wall() + std::chrono::seconds(5));
  saved(moonraker_source("a"), defect_review(), 1);
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source.recordingId, "a");
  EXPECT_EQ((*list)[0].revision, 2u);
  EXPECT_EQ((*list)[0].review, defect_review());
  EXPECT_EQ((*list)[1].source.recordingId, "b");

  // Another account sees none of it.
  auto other = store_.labels_list(R"(["issuer-b","42"])");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

// All six saves share one updatedMs because the clock never moves; the listing must then match raw
// readdir order, skipping dot entries, which needs a stable sort that starts from enumeration
// order.
TEST_F(StoreTest, EqualUpdateTimesKeepTheFolderEnumerationOrder) {
  for (const char* id : {"r1", "r2", "r3", "r4", "r5", "r6"}) saved(moonraker_source(id), clean_review(), 0);
  std::vector<std::string> enumerated;
  DIR* dir = ::opendir((root() / kAccountDir).c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') enumerated.push_back(e->d_name);
  ::closedir(dir);
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> listed;
  for (const Annotation& a : *list) listed.push_back(*recording_key(a.source));
  EXPECT_EQ(listed, enumerated);
}

// Enough recordings for the listing to spread its reads over threads: the order is still the
// update time, ties in enumeration order, and broken or linked folders are still skipped.
TEST_F(StoreTest, ALargeListingKeepsItsOrderAndItsSkips) {
  // Revision files are written directly, without the store; updatedMs is i % 3, so values 0, 1 and
  // 2 each repeat about 233 times and nearly every entry ties with others.
  const fs::path account = root() / kAccountDir;
  for (int i = 0; i < 700; ++i) {
    Annotation a;
    a.source = moonraker_source("rec-" + std::to_string(i));
    a.review = clean_review();
    a.revision = 1;
    a.updatedMs = static_cast<std::uint64_t>(i % 3);
    write_all(account / *recording_key(a.source) / "00000000000000000001.json", stored_record_text(a));
  }
  // A folder whose only revision cannot be parsed, and a link to rec-0's folder; the listing must
  // skip both, and only the broken one is expected in the log.
  write_all(account / std::string(64, 'e') / "00000000000000000001.json", "{broken");
  fs::create_directory_symlink(account / *recording_key(moonraker_source("rec-0")), account / std::string(64, 'f'));

  // The expected order is rebuilt the same way the store is required to order: readdir order, then
  // a stable descending sort by updatedMs.
  std::vector<std::string> expected;  // enumeration order, then a stable sort by update time
  DIR* dir = ::opendir(account.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || name == std::string(64, 'e') || name == std::string(64, 'f')) continue;
    auto a = parse_stored_annotation(read_all(account / name / "00000000000000000001.json"));
    ASSERT_TRUE(a.ok());
    seen.emplace_back(a->updatedMs, name);
  }
  ::closedir(dir);
  // Descending by update time, with ties kept in the order they were read.
  std::stable_sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [ms, name] : seen) expected.push_back(name);

  base::log::Capture capture;
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> listed;
  for (const Annotation& a : *list) listed.push_back(*recording_key(a.source));
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(capture.contains("Skipping unreadable annotation at " + (account / std::string(64, 'e')).string()));
}

// Formerly the last "*.json" name was taken, so notes.json would pose as the
// newest revision and block loading and saving.
TEST_F(StoreTest, AStrayJsonFileIsSkippedWithAWarning) {
  saved(moonraker_source(), clean_review(), 0);
  write_all(recording_dir() / "notes.json", "my notes");
  write_all(recording_dir() / "99999999999999999999.json", "{}");  // 20 digits, beyond 64 bits
  base::log::Capture capture;
  EXPECT_EQ(load_outcome(), "revision 1");
  EXPECT_TRUE(capture.contains("not a revision file name"));
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(save_outcome(1), "revision 2");
}

// Formerly the newest file's content decided, so a file named 7 holding revision 5
// made the next save write revision 6, hidden for ever behind name 7.
TEST_F(StoreTest, AFileWhoseNameAndRevisionDisagreeIsSkippedAndNoSaveHidesBehindIt) {
  // Revisions 1 to 3 are saved, then a file named 7 is planted holding revision 5. The load skips
  // it and answers 3; a save against 5 conflicts, and one against 3 makes revision 8, above the
  // highest taken name 7 rather than 3 + 1.
  saved(moonraker_source(), clean_review(), 0);
  saved(moonraker_source(), clean_review(), 1);
  saved(moonraker_source(), clean_review(), 2);
  std::string five = read_all(recording_dir() / "00000000000000000003.json");
  five.replace(five.find("\"revision\": 3"), 13, "\"revision\": 5");
  write_all(recording_dir() / "00000000000000000007.json", five);

  base::log::Capture capture;
  EXPECT_EQ(load_outcome(), "revision 3");
  EXPECT_TRUE(capture.contains("it holds revision 5"));
  EXPECT_EQ(save_outcome(5), kConflict);
  EXPECT_EQ(save_outcome(3), "revision 8");
  EXPECT_EQ(load_outcome(), "revision 8");
  EXPECT_EQ(save_outcome(8), "revision 9");
}

// With no valid revision, a save against 0 is accepted, yet its number still goes above the taken
// name 7, giving revision 8.
TEST_F(StoreTest, AFolderHoldingOnlyAMismatchedFileStartsAboveIt) {
  std::string text = read_all(testing::testdata("annotation_first_save.json"));
  text.replace(text.find("\"revision\": 1"), 13, "\"revision\": 5");
  write_all(recording_dir() / "00000000000000000007.json", text);
  EXPECT_EQ(load_outcome(), "none");
  EXPECT_EQ(save_outcome(0), "revision 8");
  EXPECT_EQ(load_outcome(), "revision 8");
}

// Formerly a newest revision that failed its check failed every later save too.
TEST_F(StoreTest, ANewestRevisionThatFailsItsCheckIsReportedAndCanBeReplaced) {
  saved(moonraker_source(), clean_review(), 0);
  const fs::path file = recording_dir() / "00000000000000000001.json";
  std::string text = read_all(file);
  text.replace(text.find("\"clean\""), 7, "\"bogus\"");
  write_all(file, text);

  EXPECT_EQ(load_outcome(), "Invalid annotation");
  base::log::Capture capture;
  ASSERT_TRUE(store_.labels_list(kAccount).ok());
  EXPECT_TRUE(capture.contains("Skipping unreadable annotation at " + recording_dir().string() + ": Invalid annotation"));
  EXPECT_EQ(save_outcome(0), "Invalid annotation");
  EXPECT_EQ(save_outcome(1), "revision 2");
  EXPECT_EQ(load_outcome(), "revision 2");
}

// A newer schema in file 2 answers the load, and even a save naming revision 2 gives the schema
// error, so such a file is not written past. The next two steps make ever newer files that cannot
// be read: a cut-off object, then a folder named as revision 4, each answering with the reader's
// or the system's text.
TEST_F(StoreTest, UnreadableOrUnsupportedNewestFilesAreTheAnswer) {
  saved(moonraker_source(), clean_review(), 0);
  std::string text = read_all(recording_dir() / "00000000000000000001.json");
  std::string schema2 = text;
  schema2.replace(schema2.find("\"schema\": 1"), 11, "\"schema\": 2");
  schema2.replace(schema2.find("\"revision\": 1"), 13, "\"revision\": 2");
  write_all(recording_dir() / "00000000000000000002.json", schema2);
  EXPECT_EQ(load_outcome(), "Unsupported annotation schema");
  EXPECT_EQ(save_outcome(2), "Unsupported annotation schema");

  write_all(recording_dir() / "00000000000000000003.json", "{");
  EXPECT_EQ(load_outcome(), "EOF while parsing an object at line 1 column 1");
  base::log::Capture capture;
  ASSERT_TRUE(store_.labels_list(kAccount).ok());
  EXPECT_TRUE(capture.contains("EOF while parsing an object"));

  fs::create_directory(recording_dir() / "00000000000000000004.json");
  EXPECT_EQ(load_outcome(), "Is a directory (os error 21)");
}

// Formerly a newest revision that could not be read locked the recording for good: the load
// and every save answered the read error, whatever revision they named.
TEST_F(StoreTest, AnUnreadableNewestRevisionIsReportedAndCanBeReplaced) {
  // Each case spoils revision 3 after saving revisions 1 and 2. The cut keeps the text up to
  // "moon, which is 5 characters of the quoted word, so the reader stops inside a string.
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const std::string&)> spoil;
    std::string error;
  } cases[] = {
      {"cut short",
       [](const fs::path& file, const std::string& whole) {
         write_all(file, whole.substr(0, whole.find("\"moonraker\"") + 5));
       },
       "EOF while parsing a string at line 4 column 17"},
      {"a folder of that name", [](const fs::path& file, const std::string&) { fs::create_directory(file); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole tree so that each case starts with no files.
    fs::remove_all(root());
    saved(moonraker_source(), clean_review(), 0);
    saved(moonraker_source(), clean_review(), 1);
    const std::string whole = read_all(recording_dir() / "00000000000000000002.json");
    const fs::path third = recording_dir() / "00000000000000000003.json";
    c.spoil(third, whole);

    EXPECT_EQ(load_outcome(), c.error);
    base::log::Capture capture;
    auto list = store_.labels_list(kAccount);
    ASSERT_TRUE(list.ok());
    // The listing does not fall back to revision 2: the recording's newest file is unreadable, so
    // it is skipped and the listing is empty.
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(capture.contains("Skipping unreadable annotation at " + recording_dir().string() + ": " + c.error));
    // Only a save that names the unreadable revision moves past it.
    EXPECT_EQ(save_outcome(2), c.error);
    EXPECT_EQ(save_outcome(0), c.error);
    // Only the unreadable revision's own number, 3, is accepted; the new revision 4 then behaves
    // like any other newest revision.
    EXPECT_EQ(save_outcome(3), "revision 4");
    EXPECT_EQ(load_outcome(), "revision 4");
    EXPECT_EQ(save_outcome(3), kConflict);
    EXPECT_EQ(save_outcome(4), "revision 5");
  }
}

// Upper-case ".JSON", ".json.tmp" and "77-3.tmp" names are not revisions, and a link named as
// revision 9 is not read. The load still answers revision 1, but the link's name is taken, so the
// save against 1 makes revision 10.
TEST_F(StoreTest, LinksUpperCaseJsonAndTemporaryFilesAreIgnored) {
  saved(moonraker_source(), clean_review(), 0);
  std::string nine = read_all(recording_dir() / "00000000000000000001.json");
  nine.replace(nine.find("\"revision\": 1"), 13, "\"revision\": 9");
  write_all(recording_dir() / "00000000000000000009.JSON", nine);
  write_all(recording_dir() / "00000000000000000009.json.tmp", nine);
  write_all(recording_dir() / "77-3.tmp", "partial");
  write_all(tree_.root() / "elsewhere" / "00000000000000000009.json", nine);
  fs::create_symlink(tree_.root() / "elsewhere" / "00000000000000000009.json",
                     recording_dir() / "00000000000000000009.json");
  EXPECT_EQ(load_outcome(), "revision 1");
  // The link is never read, but its name is taken: the save goes above it.
  EXPECT_EQ(save_outcome(1), "revision 10");

  // A linked recording folder in the account folder is no folder of the listing.
  fs::create_directory_symlink(recording_dir(), root() / kAccountDir / std::string(64, 'b'));
  auto list = store_.labels_list(kAccount);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

// A link named as the next revision, dangling or not, once made every save answer the conflict.
TEST_F(StoreTest, ALinkNamedAsTheNextRevisionNeverLocksTheRecording) {
  struct Case {
    const char* name;
    bool saved_first;  // a revision 1 exists beside the link
    bool dangling;
    const char* link_name;
    const char* first_save;
  } cases[] = {
      {"dangling link as revision 1 of a new recording", false, true, "00000000000000000001.json", "revision 2"},
      {"dangling link as the next revision", true, true, "00000000000000000002.json", "revision 3"},
      {"link to a folder as the next revision", true, false, "00000000000000000002.json", "revision 3"},
      {"dangling link far above", true, true, "00000000000000000040.json", "revision 41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the recording folder is reset, so the account folder remains between cases.
    fs::remove_all(recording_dir());
    fs::create_directories(recording_dir());
    std::uint64_t expected = 0;
    if (c.saved_first) {
      ASSERT_EQ(save_outcome(0), "revision 1");
      expected = 1;
    }
    if (c.dangling)
      fs::create_symlink(tree_.root() / "nowhere" / c.link_name, recording_dir() / c.link_name);
    else
      fs::create_directory_symlink(tree_.root(), recording_dir() / c.link_name);
    EXPECT_EQ(load_outcome(), c.saved_first ? "revision 1" : "none");
    const std::string first = save_outcome(expected);
    EXPECT_EQ(first, c.first_save);
    if (first != c.first_save) continue;
    EXPECT_EQ(load_outcome(), first);
    // Reads N back from "revision N" to name it in the next save.
    const std::uint64_t now = std::stoull(first.substr(first.find(' ') + 1));
    EXPECT_EQ(save_outcome(now), "revision " + std::to_string(now + 1));
    EXPECT_TRUE(fs::is_symlink(recording_dir() / c.link_name)) << "the link is left as it was";
  }
}

// Formerly a temporary name left by an earlier run with the same process id failed the
// save with the system's "File exists".
TEST_F(StoreTest, ATakenTemporaryNameMovesOnToTheNextCounterValue) {
  // Three temporary names, "{pid}-{counter}.tmp" for the next three counter values, are left over.
  // The save passes over them and uses the fourth, leaving the counter at next + 4 and the folder
  // with three leftovers and one revision file.
  fs::create_directories(recording_dir());
  const std::uint64_t next = temp_name_counter().load();
  for (std::uint64_t c = next; c < next + 3; ++c)
    write_all(recording_dir() / (std::to_string(::getpid()) + "-" + std::to_string(c) + ".tmp"), "left over");
  EXPECT_EQ(save_outcome(0), "revision 1");
  EXPECT_EQ(temp_name_counter().load(), next + 4);
  EXPECT_EQ(names_in(recording_dir()).size(), 4u) << "the leftovers stay, the new temporary name is gone";
}

// The extra member is inserted right after the opening brace. It does not stop the load, and the
// next save writes a fresh record without it.
TEST_F(StoreTest, AnExtraTopLevelMemberIsDroppedAtTheNextSave) {
  saved(moonraker_source(), clean_review(), 0);
  const fs::path file = recording_dir() / "00000000000000000001.json";
  std::string text = read_all(file);
  text.insert(1, "\n  \"addedLater\": {\"x\": [1, 2]},");
  write_all(file, text);
  EXPECT_EQ(load_outcome(), "revision 1");
  EXPECT_EQ(save_outcome(1), "revision 2");
  EXPECT_EQ(read_all(recording_dir() / "00000000000000000002.json").find("addedLater"), std::string::npos);
}

// The newest revision is the 64-bit maximum, so the next number cannot be formed; the load still
// works and the save answers "Revision overflow".
TEST_F(StoreTest, RevisionOverflow) {
  std::string text = read_all(testing::testdata("annotation_first_save.json"));
  text.replace(text.find("\"revision\": 1"), 13, "\"revision\": 18446744073709551615");
  write_all(recording_dir() / "18446744073709551615.json", text);
  EXPECT_EQ(load_outcome(), "revision 18446744073709551615");
  EXPECT_EQ(save_outcome(std::numeric_limits<std::uint64_t>::max()), "Revision overflow");
}

// One second before the epoch: the save fails on the timestamp with that text, and the load shows
// that no revision was written.
TEST_F(StoreTest, AClockBefore1970FailsTheSaveAndWritesNothing) {
  clock_.set_wall(std::chrono::system_clock::time_point(-std::chrono::seconds(1)));
  EXPECT_EQ(save_outcome(0), "second time provided was later than self");
  EXPECT_EQ(load_outcome(), "none");
}

// A plain file where the account folder belongs makes both the listing and the save fail with the
// system's error text and number.
TEST_F(StoreTest, FileSystemFailuresCarryTheSystemText) {
  write_all(root() / kAccountDir, "not a folder");
  EXPECT_EQ(store_.labels_list(kAccount).error(), "Not a directory (os error 20)");
  EXPECT_EQ(save_outcome(0), "Not a directory (os error 20)");
}

// Its wall() throws, so a save fails inside the store's lock once it asks for the time.
class ThrowingClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point wall() const override { throw std::runtime_error("clock failed"); }
};

// After the thrown save, every locked operation answers the poisoned-lock text, profile ones
// included, and no later call clears it.
TEST(StorePoison, AnExceptionInsideAnOperationPoisonsTheStoreForGood) {
  base::testing::TempTree tree;
  ThrowingClock clock;
  VelquistStore store(tree.root(), clock);
  EXPECT_THROW((void)store.labels_save(kAccount, moonraker_source(), clean_review(), 0), std::runtime_error);
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(store.labels_list(kAccount).error(), poisoned);
  EXPECT_EQ(store.labels_load(kAccount, moonraker_source()).error(), poisoned);
  EXPECT_EQ(store.labels_save(kAccount, moonraker_source(), clean_review(), 0).error(), poisoned);
  EXPECT_EQ(store.profile_load(kAccount, "p1").error(), poisoned);
  EXPECT_EQ(store.profile_save(kAccount, "p1", PrinterProfile{}, 0).error(), poisoned);
  // The review is checked before the lock is taken.
  Review bad = clean_review();
  bad.duration = 0;
  // A duration of 0 is refused before the lock, so this answer is the review error even on a
  // poisoned store.
  EXPECT_EQ(store.labels_save(kAccount, moonraker_source(), bad, 0).error(), "Invalid annotation");
}

// Two processes save the same recording against the same revision at once, 50 times: one
// wins each round, the other answers the conflict text.
TEST_F(StoreTest, TwoProcessesRacingForOneRevisionGetExactlyOneWinner) {
  // Before round r, r revisions exist, so both children save against r and the winner's save is
  // revision r + 1.
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      // Each child has its own store and so its own mutex; only the write protocol on disk can
      // decide the race.
      pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(results[0]);
        VelquistStore store(root(), clock_);
        char c;
        // Children block here until the parent writes, so both saves start as close together as
        // possible.
        if (::read(go[0], &c, 1) != 1) ::_exit(2);
        auto r = store.labels_save(kAccount, moonraker_source(), clean_review(), static_cast<std::uint64_t>(round));
        const std::string line = (r.ok() ? "won " + std::to_string(r->revision) : r.error()) + "\n";
        // One short line per child; a write this small to a pipe arrives whole, so the two lines
        // do not interleave.
        if (::write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(results[1]);
    // One byte for each child releases both at once; closing the write end afterwards lets a child
    // that gets no byte leave with status 2.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(results[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    const std::string won = "won " + std::to_string(round + 1) + "\n";
    const std::string lost = kConflict + "\n";
    EXPECT_TRUE(out == won + lost || out == lost + won) << "round " << round << ": " << out;
  }
  // One file per round: no round produced a second revision or a duplicate.
  EXPECT_EQ(names_in(recording_dir()).size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(load_outcome(), "revision 50");
}

// A full file system fails the save with the system's text and leaves no revision behind; once
// there is room again the same save goes through.
TEST_F(StoreTest, NoSpaceLeftOnASmallTmpfs) {
  // Mounting needs root; status 77 from the child means the mount could not be made, and the test
  // is then skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mount_point = tree_.root() / "small";
  fs::create_directories(mount_point);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // A mount namespace of its own: the mount goes away with this process.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Making every mount private stops the tmpfs from spreading outside this process's own
    // namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) ::_exit(77);
    VelquistStore store(mount_point / "velquist-labels", clock_);
    const fs::path filler = mount_point / "filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    char block[4096] = {};
    // Writes blocks until the 64 KiB tmpfs is full, so the save that follows has no room.
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
    auto full = store.labels_save(kAccount, moonraker_source(), defect_review(), 0);
    std::string out = (full.ok() ? std::string("saved") : full.error()) + "\n";
    std::size_t revisions = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(mount_point / "velquist-labels", ec))
      if (e.path().extension() == ".json") ++revisions;
    out += std::to_string(revisions) + "\n";
    ::unlink(filler.c_str());
    // After the filler is removed, the same save against 0 succeeds as revision 1.
    auto roomy = store.labels_save(kAccount, moonraker_source(), defect_review(), 0);
    out += (roomy.ok() ? "revision " + std::to_string(roomy->revision) : roomy.error()) + "\n";
    if (::write(report[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "No space left on device (os error 28)\n0\nrevision 1\n");
}

// Everything the store writes passes a strict JSON reader that shares no code with ours.
TEST_F(StoreTest, EveryWrittenFilePassesAnIndependentStrictReader) {
  // The note mixes quotes, a backslash, a NUL and a control character with non-ASCII text. The NUL
  // is added as its own string because a string built from a char pointer ends at the first NUL.
  Review tricky = defect_review();
  tricky.note = std::string("quote \" backslash \\ slash / tab \t nul ") + std::string(1, '\0') + " \x1f ünïcødé 🚀";
  // 600 + 0.1 + 0.2 is not exactly 600.3 in binary, so the written number must round-trip a long
  // fraction.
  tricky.duration = 600 + 0.1 + 0.2;
  tricky.defects[0].start = 1e-7;
  Source s = moonraker_source();
  s.title = "\"quoted\" \\ title\n";
  std::uint64_t revision = 0;
  // Three revisions of s, one file recording and two profile revisions make the six files the
  // checker must pass.
  for (const Review& r : {clean_review(), defect_review(), tricky}) revision = saved(s, r, revision).revision;
  saved(file_source(std::string(64, 'c')), tricky, 0);
  PrinterProfile p;
  p.printerModel = "X1C \"carbon\"";
  ASSERT_TRUE(store_.profile_save(kAccount, "p1", p, 0).ok());
  p.cameraPosition = CameraPosition{99.5, 1e-6};
  ASSERT_TRUE(store_.profile_save(kAccount, "p1", p, 1).ok());

  std::string output;
  EXPECT_EQ(testing::strict_json_check({root().string()}, output), 0) << output;
  EXPECT_NE(output.find("6 files pass"), std::string::npos) << output;

  // The independent reader does refuse what it should.
  write_all(tree_.root() / "bad" / "dup.json", R"({"a": 1, "a": 2})");
  output.clear();
  EXPECT_EQ(testing::strict_json_check({(tree_.root() / "bad").string()}, output), 1) << output;
}

}  // namespace
}  // namespace korvane::velquist
