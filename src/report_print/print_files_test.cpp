/*
 * Tests the print-file helpers and the printing step on temporary folders: names built from epoch
 * milliseconds, listing and numeric ordering of print files, pruning to a count while sparing busy
 * and recent files, and exclusive creation that skips taken names and links. Pruning tests first
 * age their files an hour back, so the one-minute grace does not keep them. The PrintStep fixture
 * drives print_pdf_file through a pumped main thread, a recording opener and a manual clock. The
 * last test runs thirty prints at once with an opener that reads each file as a viewer would.
 */
#include "report_print/print_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/test_support.h"
#include "report_print/print_step.h"
#include "report_print/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::hub::report_print;
using hub::report_print::testing::PumpedMainThread;
using hub::report_print::testing::RecordingOpener;
using hub::report_print::testing::run_command;

namespace {

// Bytewise sorted, so the expectations do not depend on the order the folder is listed in.
std::vector<std::string> sorted_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Negative `ms` gives a point before the epoch, which epoch_millis turns into 0.
std::chrono::system_clock::time_point at_millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Moves a file's modification time by `by` from now: pruning passes over files of the last minute.
void age(const fs::path& path, std::chrono::seconds by = std::chrono::hours(-1)) {
  // With the default of minus one hour the file sits far outside the ±60 s grace that
  // prune_print_reports honours.
  fs::last_write_time(path, fs::file_time_type::clock::now() + by);
}

// A print file left by an earlier run, an hour old.
fs::path write_old(const base::testing::TempTree& tree, const std::string& name, const std::string& contents = "x") {
  // tree.write returns the full path of the new file, which age then moves an hour into the past.
  auto path = tree.write(name, contents);
  age(path);
  return path;
}

}  // namespace

TEST(PrintFileName, MillisecondsSinceTheEpoch) {
  EXPECT_EQ(print_file_name(epoch_millis(at_millis(1718000000123))), "print-report-1718000000123.pdf");
  EXPECT_EQ(print_file_name(epoch_millis(at_millis(0))), "print-report-0.pdf");
  // Five seconds before the epoch clamps to 0, so it gets the same name as the epoch itself.
  EXPECT_EQ(print_file_name(epoch_millis(at_millis(-5000))), "print-report-0.pdf");
  EXPECT_EQ(print_file_name(7, 2), "print-report-7-2.pdf");
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(epoch_millis(std::chrono::system_clock::time_point(std::chrono::microseconds(1999))), 1u);
}

TEST(ListPrintReports, KeepsNamesWithThePrefixAndSuffix) {
  base::testing::TempTree tree;
  // Excluded: "PDF" (case differs), "print-report.pdf" (no dash), the ".tmp" tail and the leading
  // "x". "print-report-.pdf" and "notes" pass, because only the prefix and suffix are checked.
  for (const char* name : {"print-report-1.pdf", "print-report-notes.pdf", "print-report-.pdf", "print-report-2.PDF",
                           "print-report.pdf", "other.pdf", "print-report-3.pdf.tmp", "xprint-report-4.pdf"})
    tree.write(name, "x");
  // A directory with a matching name is listed like a file.
  fs::create_directories(tree.root() / "print-report-5.pdf");  // the kind is not looked at
  auto names = list_print_reports(fs::directory_iterator(tree.root()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"print-report-.pdf", "print-report-1.pdf", "print-report-5.pdf",
                                             "print-report-notes.pdf"}));
}

TEST(PrunePrintReports, RemovesTheOldestBeyondTheCount) {
  base::testing::TempTree tree;
  // Seven numbered files plus "notes" make eight print files. keep.txt never matches. With keep 5
  // the three oldest (…001 to …003) go.
  for (int i = 1; i <= 7; ++i) write_old(tree, fmt::format("print-report-170000000000{}.pdf", i));
  write_old(tree, "print-report-notes.pdf");  // letters sort after digits: it goes last
  write_old(tree, "keep.txt");
  prune_print_reports(tree.root(), 5);
  EXPECT_EQ(sorted_names(tree.root()),
            (std::vector<std::string>{"keep.txt", "print-report-1700000000004.pdf", "print-report-1700000000005.pdf",
                                      "print-report-1700000000006.pdf", "print-report-1700000000007.pdf",
                                      "print-report-notes.pdf"}));
}

// The aged directory is the oldest of six print files, so it is the one entry past the count.
// unlink fails with EISDIR, and the same single Debug line comes back on the second round because
// the entry stays.
TEST(PrunePrintReports, AFolderAmongTheOldestGivesTheDebugLineEveryTime) {
  base::testing::TempTree tree;
  fs::create_directories(tree.root() / "print-report-1000000000000.pdf");
  age(tree.root() / "print-report-1000000000000.pdf");
  for (int i = 1; i <= 5; ++i) tree.write(fmt::format("print-report-200000000000{}.pdf", i), "x");
  for (int round = 0; round < 2; ++round) {
    base::log::Capture capture;
    prune_print_reports(tree.root(), 5);
    EXPECT_TRUE(capture.contains("Старый файл печати print-report-1000000000000.pdf не удалился: Is a directory"));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::Debug);
    EXPECT_EQ(lines[0].target, "korvane_hub_lib::report_print");
  }
  EXPECT_TRUE(fs::is_directory(tree.root() / "print-report-1000000000000.pdf"));
}

// The directory_iterator constructor reports the missing folder through its error code, and
// pruning returns before it lists or logs anything.
TEST(PrunePrintReports, AMissingFolderIsPassedOverInSilence) {
  base::testing::TempTree tree;
  base::log::Capture capture;
  prune_print_reports(tree.root() / "missing", 5);
  EXPECT_TRUE(capture.lines().empty());
}

// Two prints in the same millisecond: naming both "print-report-<ms>.pdf" would let the second
// replace the first while its viewer may still be opening it.
TEST(WritePrintFile, TheSameMillisecondTakesTheNextFreeName) {
  base::testing::TempTree tree;
  // The first call takes n = 0, the second finds that path already claimed and moves to n = 1, and
  // the third moves to n = 2.
  auto first = write_print_file(tree.root(), 1718000000123, "first");
  auto second = write_print_file(tree.root(), 1718000000123, "second");
  auto third = write_print_file(tree.root(), 1718000000123, "third");
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first->path().filename(), "print-report-1718000000123.pdf");
  EXPECT_EQ(second->path().filename(), "print-report-1718000000123-1.pdf");
  EXPECT_EQ(third->path().filename(), "print-report-1718000000123-2.pdf");
  EXPECT_EQ(*base::read_file(first->path()), "first");
  EXPECT_EQ(*base::read_file(second->path()), "second");
  struct stat st {};
  ::stat(first->path().c_str(), &st);
  // The mode comes from open's 0600 argument, with O_CREAT|O_EXCL on a path that did not exist
  // yet.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every one of them counts as a print file.
  EXPECT_EQ(list_print_reports(fs::directory_iterator(tree.root())).size(), 3u);
}

TEST(WritePrintFile, ALinkInTheWayIsNeverFollowed) {
  base::testing::TempTree tree;
  auto elsewhere = tree.write("elsewhere", "keep");
  // The link carries the n = 0 name. claim accepts the path, but O_CREAT|O_EXCL fails with EEXIST
  // on any existing entry, so the loop moves on to "-1" and never writes through the link.
  fs::create_symlink(elsewhere, tree.root() / "print-report-5.pdf");
  auto written = write_print_file(tree.root(), 5, "new");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->path().filename(), "print-report-5-1.pdf");
  EXPECT_EQ(*base::read_file(elsewhere), "keep");
}

TEST(SortPrintReports, ByMillisecondsThenSequenceAsNumbers) {
  // Rules exercised: "010" is 10, so it comes after 9. The 23-digit number wins by length after
  // leading zeros are stripped. "-1" < "-2" < "-10" by value. An empty millis or a non-digit
  // sequence ("5-", "5-x") makes a name unnumbered, and unnumbered names go last in byte order.
  const std::vector<std::string> oldest_first = {
      "print-report-0.pdf",           "print-report-9.pdf",
      "print-report-010.pdf",         "print-report-1718000000123.pdf",
      "print-report-1718000000123-1.pdf", "print-report-1718000000123-2.pdf",
      "print-report-1718000000123-10.pdf", "print-report-1718000000124.pdf",
      "print-report-99999999999999999999999.pdf",  // beyond 64 bits, still a number
      "print-report-.pdf",            "print-report-5-.pdf",
      "print-report-5-x.pdf",         "print-report-notes.pdf",
  };
  auto names = oldest_first;
  std::reverse(names.begin(), names.end());
  // Breaks the plain reverse order, so the sort cannot succeed just by reversing its input.
  std::swap(names[1], names[7]);
  sort_print_reports(names);
  EXPECT_EQ(names, oldest_first);
}

// The further files of one millisecond are newer than its first: pruning keeps them.
TEST(PrunePrintReports, FilesOfOneMillisecondGoInTheOrderTheyWereMade) {
  base::testing::TempTree tree;
  write_old(tree, "print-report-1700000000001.pdf");
  write_old(tree, "print-report-1700000000002.pdf");
  // Twelve files, oldest first: …001, …002, then …002-1 up to …002-10 by sequence value. Keeping 5
  // removes the seven oldest and leaves -6 to -10. Bytewise, "-10" lists first.
  for (int n = 1; n <= 10; ++n) write_old(tree, fmt::format("print-report-1700000000002-{}.pdf", n));
  prune_print_reports(tree.root(), 5);
  EXPECT_EQ(sorted_names(tree.root()),
            (std::vector<std::string>{"print-report-1700000000002-10.pdf", "print-report-1700000000002-6.pdf",
                                      "print-report-1700000000002-7.pdf", "print-report-1700000000002-8.pdf",
                                      "print-report-1700000000002-9.pdf"}));
}

TEST(PrunePrintReports, PassesOverAFileThatAPrintStillOpens) {
  base::testing::TempTree tree;
  fs::path path;
  {
    // The PrintFile in `open` keeps "print-report-1000.pdf" busy until the end of this block.
    auto open = write_print_file(tree.root(), 1000, "being opened");
    ASSERT_TRUE(open.ok());
    path = open->path();
    age(path);  // old as well: only its print holds it
    for (int i = 1; i <= 6; ++i) write_old(tree, fmt::format("print-report-200{}.pdf", i));
    // Seven files with keep 5 make 1000 and 2001 the two past the count. 1000 is busy and is
    // skipped. 2001 goes, and 2002 is not removed in its place because only the first two indices
    // are tried.
    prune_print_reports(tree.root(), 5);
    EXPECT_EQ(*base::read_file(path), "being opened");
    // The other oldest one goes; the next is not taken in the place of the open one.
    EXPECT_EQ(sorted_names(tree.root()).size(), 6u);
    EXPECT_FALSE(fs::exists(tree.root() / "print-report-2001.pdf"));
  }
  // Once its print is done with it, it is the oldest like any other.
  prune_print_reports(tree.root(), 5);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(sorted_names(tree.root()).size(), 5u);
}

// The desktop starts the viewer after the open call has returned, and a viewer may take seconds
// to read its file: a file of the last minute stays, even beyond the count. A clock set back or
// forward by more than that leaves no file for good.
TEST(PrunePrintReports, PassesOverFilesOfTheLastMinute) {
  base::testing::TempTree tree;
  const struct {
    const char* name;
    std::chrono::seconds modified;  // from now
    bool stays;
  } cases[] = {
      {"print-report-1.pdf", std::chrono::seconds(-3600), false},
      {"print-report-2.pdf", std::chrono::seconds(-61), false},
      {"print-report-3.pdf", std::chrono::seconds(-50), true},
      {"print-report-4.pdf", std::chrono::seconds(0), true},
      {"print-report-5.pdf", std::chrono::seconds(50), true},
      {"print-report-6.pdf", std::chrono::seconds(3600), false},
  };
  // Each case's modification time is set relative to now, as listed in the table above.
  for (const auto& c : cases) age(tree.write(c.name, "x"), c.modified);
  for (int i = 1; i <= 5; ++i) tree.write(fmt::format("print-report-200{}.pdf", i), "new");
  // Eleven files, keep 5: print-report-1 to -6 are the six oldest by number. Ages of 3600 s and 61
  // s, and −3600 s (a future time), fall outside ±60 s and go. Files 3, 4 and 5 stay, which leaves
  // 3 + 5 = 8.
  prune_print_reports(tree.root(), 5);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tree.root() / c.name), c.stays) << c.name;
  EXPECT_EQ(sorted_names(tree.root()).size(), 8u);
}

// A name freed by pruning is not handed out again: the print that had it may still be opening it.
TEST(WritePrintFile, ANameIsHandedOutOnceWhileTheProgramRuns) {
  base::testing::TempTree tree;
  fs::path first;
  {
    // The PrintFile goes out of scope at the end of this block. That clears the path from the busy
    // set, but the path stays in the taken set.
    auto written = write_print_file(tree.root(), 1718000000500, "first");
    ASSERT_TRUE(written.ok());
    first = written->path();
  }
  fs::remove(first);
  // The n = 0 path is still taken after its file is gone, so the same millisecond yields "-1".
  auto second = write_print_file(tree.root(), 1718000000500, "second");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->path(), first);
  EXPECT_EQ(second->path().filename(), "print-report-1718000000500-1.pdf");
  EXPECT_FALSE(fs::exists(first));
}

class PrintStep : public ::testing::Test {
 protected:
  // The wall clock is fixed, so every print in a test computes the same millisecond.
  PrintStep() : runtime_(1, 1), app_(runtime_, main_) { clock_.set_wall(at_millis(1718000000123)); }

  // The folder is a Result, so a test can pass an error in place of a path.
  base::Status print(base::Result<fs::path> folder, std::string bytes = "%PDF-1.7 report") {
    return run_command(app_, main_, print_pdf_file(runtime_, opener_, std::move(folder), clock_, std::move(bytes)));
  }

  base::testing::TempTree tree_;
  base::Runtime runtime_;
  PumpedMainThread main_;
  // app_ is built from runtime_ and main_, so it must stay declared after them: members are
  // initialized in declaration order.
  shell::App app_;
  RecordingOpener opener_;
  base::ManualClock clock_;
};

TEST_F(PrintStep, CreatesTheFolderWritesAndOpensTheFile) {
  auto folder = tree_.root() / "data" / "tech.korvane.hub";
  ASSERT_TRUE(print(folder).ok());
  // The taken set is keyed by the full path, so the same millisecond in a different folder starts
  // again at n = 0.
  auto file = folder / "print-report-1718000000123.pdf";
  EXPECT_EQ(*base::read_file(file), "%PDF-1.7 report");
  EXPECT_EQ(opener_.opened(), std::vector<std::string>{file.string()});
}

TEST_F(PrintStep, SevenOldFilesBecomeFiveThenTheNewOne) {
  for (int i = 1; i <= 7; ++i) write_old(tree_, fmt::format("print-report-170000000000{}.pdf", i), "old");
  // Pruning runs before the write: 7 − 2 = 5 old files remain, …003 to …007, and the new file
  // makes six.
  ASSERT_TRUE(print(tree_.root()).ok());
  auto names = sorted_names(tree_.root());
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.front(), "print-report-1700000000003.pdf");
  EXPECT_EQ(names.back(), "print-report-1718000000123.pdf");
}

TEST_F(PrintStep, TwoPrintsInOneMillisecondOpenTwoFiles) {
  ASSERT_TRUE(print(tree_.root(), "one").ok());
  // The clock has not moved, so the second print claims the "-1" name in the same folder.
  ASSERT_TRUE(print(tree_.root(), "two").ok());
  auto opened = opener_.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(*base::read_file(opened[0]), "one");
  EXPECT_EQ(*base::read_file(opened[1]), "two");
}

TEST_F(PrintStep, AClockBeforeTheEpochNamesFileZero) {
  // One day before the epoch, clamped to millisecond 0.
  clock_.set_wall(at_millis(-86400000));
  ASSERT_TRUE(print(tree_.root()).ok());
  EXPECT_TRUE(fs::exists(tree_.root() / "print-report-0.pdf"));
}

TEST_F(PrintStep, Failures) {
  auto st = print(base::err("no home folder"));
  EXPECT_EQ(st.error(), "No cache folder for the report: no home folder");

  tree_.write("blocker", "a file where the folder should be");
  // A regular file stands where a parent folder should be, so creating the folder fails with
  // ENOTDIR.
  st = print(tree_.root() / "blocker" / "tech.korvane.hub");
  EXPECT_EQ(st.error(), "The report folder could not be created: Not a directory");

  // A write that fails half-way removes its own partial file.
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100000 bytes exceed the 4096-byte soft limit. The step has already created "full", and
    // write_print_file unlinks its partial file, so the folder is left empty.
    st = print(tree_.root() / "full", std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(st.error(), "The report could not be written for printing: File too large");
    EXPECT_TRUE(sorted_names(tree_.root() / "full").empty());
  }

  // The opener fails only after the file was written, and the step does not remove it.
  opener_.fail = "No application is registered as handling this file";
  st = print(tree_.root() / "unhandled");
  EXPECT_EQ(st.error(),
            "The report could not be opened for printing: No application is registered as handling this file");
  EXPECT_TRUE(fs::exists(tree_.root() / "unhandled" / "print-report-1718000000123.pdf"));  // it stays
}

namespace {

// Reads each file when it is asked to open it, a moment later, as a viewer would.
class ReadingOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string&) override { return base::err("not a file"); }
  base::Status open_path(const std::filesystem::path& p) override {
    // The delay leaves time for other prints' pruning or writes to hit this file between the open
    // call and the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto bytes = base::read_file(p);
    std::lock_guard lock(mutex_);
    // One entry per call, holding the contents or the read error. A second entry under one path
    // would show that its name was handed out twice.
    seen_[p.string()].push_back(bytes.ok() ? *bytes : "(missing: " + bytes.error() + ")");
    return {};
  }
  bool has_default_handler(const std::string&) override { return true; }
  std::map<std::string, std::vector<std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> seen_;
};

}  // namespace

// All in one millisecond, with old files to prune: every print writes and opens its own document,
// and none of them is pruned or replaced by another before its viewer reads it.
TEST(ConcurrentPrints, ThirtyPrintsOpenThirtyDistinctDocuments) {
  constexpr int kPrints = 30;
  base::testing::TempTree tree;
  // Seven aged files give every print's pruning old files to remove alongside the new ones.
  for (int i = 1; i <= 7; ++i) write_old(tree, fmt::format("print-report-170000000000{}.pdf", i), "old");
  base::Runtime runtime(4, 4);
  ReadingOpener opener;
  base::ManualClock clock;
  clock.set_wall(at_millis(1718000000999));

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> failures;
  int finished = 0;
  for (int i = 0; i < kPrints; ++i) {
    // All thirty use the same wall clock, so they compete for names of one millisecond in one
    // folder.
    boost::asio::co_spawn(runtime.executor(),
                          print_pdf_file(runtime, opener, tree.root(), clock, fmt::format("document {}", i)),
                          [&](std::exception_ptr e, base::Status st) {
                            std::lock_guard lock(mutex);
                            if (e) failures.push_back("exception");
                            else if (!st.ok()) failures.push_back(st.error());
                            ++finished;
                            cv.notify_all();
                          });
  }
  {
    std::unique_lock lock(mutex);
    // The completion handlers raise `finished` under `mutex`. The wait gives up after 60 s instead
    // of hanging.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kPrints; }));
  }
  EXPECT_TRUE(failures.empty()) << failures.front();

  auto seen = opener.seen();
  // Thirty distinct paths mean no two prints shared a name.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPrints));
  std::set<std::string> documents;
  for (const auto& [path, contents] : seen) {
    // A single read per path, together with the set comparison below, shows that no file was
    // replaced or was missing when its viewer read it.
    ASSERT_EQ(contents.size(), 1u) << path << " opened more than once";
    documents.insert(contents[0]);
  }
  std::set<std::string> expected;
  for (int i = 0; i < kPrints; ++i) expected.insert(fmt::format("document {}", i));
  EXPECT_EQ(documents, expected);
  runtime.shutdown();
}
