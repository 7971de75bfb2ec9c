/*
 * Checks the save dialog step: proposed_save_name against a table of Windows-style names, and
 * ask_save_path against FakeSaveDialogs managed as the app's Dialogs state. While run_command
 * drives the command's task, the test thread is pumped as the main thread. Each dialog test reads
 * back the options the fake recorded and how an answer, a cancel, a failure or a dropped callback
 * comes out.
 */
#include "report_print/save_dialog.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "report_print/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::hub::report_print;
using hub::report_print::testing::FakeSaveDialogs;
using hub::report_print::testing::PumpedMainThread;
using hub::report_print::testing::run_command;

// A drive-relative name such as "C:r.pdf" still proposes its file part, while a bare drive, a root
// or a \\server\share prefix alone has no name and falls back to "download"; spaces and non-ASCII
// text pass unchanged.
TEST(ProposedSaveName, LastComponentOfAWindowsPath) {
  struct Case {
    const char* name;
    const char* proposed;
  } cases[] = {
      {"May.pdf", "May.pdf"},
      {"out/May.pdf", "May.pdf"},
      {"out\\May.pdf", "May.pdf"},
      {"a\\b/c\\report.pdf", "report.pdf"},
      {"C:\\Users\\x\\r.pdf", "r.pdf"},
      {"C:r.pdf", "r.pdf"},
      {"C:", "download"},
      {"C:\\", "download"},
      {"\\\\server\\share", "download"},
      {"\\\\server\\share\\dir\\f.pdf", "f.pdf"},
      {"dir/", "dir"},
      {"dir//x.pdf//", "x.pdf"},
      {"dir/.", "dir"},
      {"./x.pdf", "x.pdf"},
      {"dir/..", "download"},
      {"..", "download"},
      {".", "download"},
      {"/", "download"},
      {"", "download"},
      {" spaced name .PDF ", " spaced name .PDF "},
      {"Отчёт.pdf", "Отчёт.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposed_save_name(c.name), c.proposed) << c.name;
}

class AskSavePath : public ::testing::Test {
 protected:
  // The constructor body runs only after every member, dialogs_ included, is built, so the fake
  // already exists to be managed; dialogs_ takes main_, which is declared before it.
  AskSavePath() : runtime_(1, 1), app_(runtime_, main_) { app_.manage<shell::Dialogs>(dialogs_); }

  base::Result<std::optional<fs::path>> ask(std::string name) {
    return run_command(app_, main_, ask_save_path(app_, std::move(name)));
  }

  base::Runtime runtime_;
  PumpedMainThread main_;
  shell::App app_;
  std::shared_ptr<FakeSaveDialogs> dialogs_ = std::make_shared<FakeSaveDialogs>(main_);
};

TEST_F(AskSavePath, AnswersTheChosenPathUnchanged) {
  dialogs_->answer = std::optional<fs::path>("/home/u/Отчёты/May report");
  auto r = ask("out/May.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, fs::path("/home/u/Отчёты/May report"));
  // Only the proposed name: no title, no filters, no folder, no parent window; on the main thread.
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  const auto& options = dialogs_->shown[0];
  EXPECT_EQ(options.default_path, fs::path("May.pdf"));
  EXPECT_FALSE(options.title.has_value());
  EXPECT_TRUE(options.filters.empty());
  // An empty parent string is how "no parent window" reaches the dialog.
  EXPECT_EQ(dialogs_->parents[0], "");
  EXPECT_TRUE(dialogs_->shown_on_main_thread);
}

TEST_F(AskSavePath, CancelAnswersNothing) {
  // The fake's default answer is an empty optional, which the task reports as a cancel, not an
  // error.
  auto r = ask("x.pdf");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(AskSavePath, FailuresOfTheDialog) {
  dialogs_->answer = base::err("the location is not a file");
  auto r = ask("x.pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid destination: the location is not a file");

  dialogs_->answer = std::optional<fs::path>("relative/x.pdf");
  r = ask("x.pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid destination: relative/x.pdf is not a local path");

  // With drop set, the fake returns without posting the callback, so the answer left over from the
  // case above is never delivered.
  dialogs_->drop = true;
  r = ask("x.pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Save panel closed unexpectedly");
}

TEST(AskSavePathWithoutADesktop, FailsClearly) {
  base::Runtime runtime(1, 1);
  PumpedMainThread main;
  shell::App app(runtime, main);
  base::log::Capture capture;
  auto r = run_command(app, main, ask_save_path(app, "x.pdf"));
  ASSERT_FALSE(r.ok());
  // The page gets the fixed text; why it happened is in the log.
  EXPECT_EQ(r.error(), "Save panel closed unexpectedly");
  EXPECT_TRUE(capture.contains("No file dialog on this desktop: the save panel cannot be shown"));
}
