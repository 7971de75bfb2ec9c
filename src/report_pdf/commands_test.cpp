/*
 * Tests of the report commands on a shell::App with a pumped main thread, fake save dialogs and a
 * recording opener. They check the offered file names, the written and opened files, cancelling,
 * and that each failure gives exactly one Warn line under kTarget.
 */
#include "report_pdf/commands.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/log.h"
#include "base/test_support.h"
#include "report_print/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::hub::report_pdf;
using hub::report_print::testing::FakeSaveDialogs;
using hub::report_print::testing::PumpedMainThread;
using hub::report_print::testing::RecordingOpener;
using hub::report_print::testing::run_command;

namespace {

// Pages are copies of one page holding one text item; `pages` may leave the renderer's 1-to-10
// range to force a render failure.
ReportDoc report(std::size_t pages = 1) {
  ReportDoc doc;
  doc.page_width_mm = 210;
  doc.page_height_mm = 297;
  doc.pages.assign(pages, ReportPage{{{10, 20, 12, "Протокол печати №1", 0}}, {}, {}});
  return doc;
}

// Keeps only the captured log lines of one target, so lines from other targets do not disturb the
// counts.
std::vector<base::log::Line> lines_of(const base::log::Capture& capture, std::string_view target) {
  std::vector<base::log::Line> out;
  for (auto& l : capture.lines())
    if (l.target == target) out.push_back(l);
  return out;
}

}  // namespace

// A trailing space, an exact ".pdf" and an empty name fall back to the default; folder parts are
// kept here and reduced only by the dialog step.
TEST(PdfFileName, OffersTheSuggestionOnlyWhenItEndsInPdf) {
  struct Case {
    const char* suggested;
    const char* offered;
  } cases[] = {
      {"Report", "print-report.pdf"},
      {"May.PDF", "May.PDF"},
      {"May.pdf", "May.pdf"},
      {"x.Pdf", "x.Pdf"},
      {".pdf", "print-report.pdf"},
      {"", "print-report.pdf"},
      {"out/May.pdf", "out/May.pdf"},  // the dialog step keeps only May.pdf
      {"report.pdf ", "print-report.pdf"},
      {"Отчёт.PDF", "Отчёт.PDF"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_file_name(c.suggested, "print-report.pdf"), c.offered) << c.suggested;
  EXPECT_EQ(pdf_file_name("Report", "spool-labels.pdf"), "spool-labels.pdf");
}

class ReportCommands : public ::testing::Test {
 protected:
  // The fixed wall-clock millisecond count appears in the print file's name, which makes that name
  // predictable.
  ReportCommands() : runtime_(2, 1), app_(runtime_, main_) {
    app_.manage<shell::Dialogs>(dialogs_);
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1718000000123)));
  }

  base::Result<std::optional<std::string>> save(ReportDoc doc, std::string name) {
    return run_command(app_, main_, save_print_report(app_, opener_, std::move(doc), std::move(name)));
  }
  base::Status print(ReportDoc doc, base::Result<fs::path> folder) {
    return run_command(app_, main_, print_print_report(app_, opener_, std::move(folder), clock_, std::move(doc)));
  }

  base::testing::TempTree tree_;
  base::Runtime runtime_;
  PumpedMainThread main_;
  shell::App app_;
  // Members initialize in declaration order, so main_ exists before dialogs_ is built from it.
  std::shared_ptr<FakeSaveDialogs> dialogs_ = std::make_shared<FakeSaveDialogs>(main_);
  RecordingOpener opener_;
  base::ManualClock clock_;
};

// The chosen path "May" has no extension and is written exactly; the dialog was offered only
// "May.pdf" from "out/May.pdf". A success logs nothing.
TEST_F(ReportCommands, SaveWritesOpensAndAnswersThePath) {
  auto path = tree_.root() / "May";
  dialogs_->answer = std::optional<fs::path>(path);
  base::log::Capture capture;
  auto r = save(report(), "out/May.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, path.string());
  EXPECT_EQ(dialogs_->shown.at(0).default_path, fs::path("May.pdf"));
  auto bytes = base::read_file(path);  // exactly at the chosen path: no extension added
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->starts_with("%PDF-1.7"));
  EXPECT_EQ(opener_.opened(), std::vector<std::string>{path.string()});
  EXPECT_TRUE(lines_of(capture, kTarget).empty());
}

TEST_F(ReportCommands, DialogOffersTheDefaultNames) {
  for (const char* name : {"Report", ".pdf", ""}) {
    auto r = save(report(), name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(dialogs_->shown.back().default_path, fs::path("print-report.pdf")) << name;
  }
  auto r = save(report(), "May.PDF");
  EXPECT_EQ(dialogs_->shown.back().default_path, fs::path("May.PDF"));
}

// A cancel is an ok empty answer: the tree stays empty, nothing is opened and nothing is logged.
TEST_F(ReportCommands, CancelAnswersNullWritesAndLogsNothing) {
  base::log::Capture capture;
  auto r = save(report(), "May.pdf");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(opener_.opened().empty());
  EXPECT_TRUE(fs::is_empty(tree_.root()));
  EXPECT_TRUE(lines_of(capture, kTarget).empty());
}

// Rendering fails before the dialog, and the failure is logged once with the save command's
// prefix.
TEST_F(ReportCommands, ABadReportShowsNoDialog) {
  base::log::Capture capture;
  auto r = save(report(11), "May.pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "A report has 1 to 10 pages, got 11");
  EXPECT_TRUE(dialogs_->shown.empty());
  auto lines = lines_of(capture, kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].text, "PDF протокола печати: A report has 1 to 10 pages, got 11");
}

// A 1 MiB file of 'o' is replaced; no run of 17 'o' remains, so none of the old bytes survive.
TEST_F(ReportCommands, AnExistingFileIsReplacedWhole) {
  auto path = tree_.root() / "old.pdf";
  tree_.write("old.pdf", std::string(1 << 20, 'o'));
  dialogs_->answer = std::optional<fs::path>(path);
  ASSERT_TRUE(save(report(), "x.pdf").ok());
  auto bytes = base::read_file(path);
  EXPECT_TRUE(bytes->starts_with("%PDF-1.7"));
  EXPECT_EQ(bytes->find('o' + std::string(16, 'o')), std::string::npos);
}

// A failed open still answers the path and logs one Warn line in the open_failed wording.
TEST_F(ReportCommands, AFileThatDoesNotOpenIsStillSaved) {
  auto path = tree_.root() / "r.pdf";
  dialogs_->answer = std::optional<fs::path>(path);
  opener_.fail = "No application is registered as handling this file";
  base::log::Capture capture;
  auto r = save(report(), "r.pdf");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, path.string());
  auto lines = lines_of(capture, kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].text, fmt::format("PDF протокола сохранён в {}, но не открылся: No application is registered "
                                       "as handling this file",
                                       path.string()));
}

// A missing parent folder fails the write, and a dropped dialog fails before it; both errors are
// logged with the prefix.
TEST_F(ReportCommands, SaveFailures) {
  dialogs_->answer = std::optional<fs::path>(tree_.root() / "missing" / "r.pdf");
  base::log::Capture capture;
  auto r = save(report(), "r.pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The report PDF could not be saved: No such file or directory");
  EXPECT_TRUE(capture.contains("PDF протокола печати: The report PDF could not be saved: No such file or directory"));

  dialogs_->drop = true;
  r = save(report(), "r.pdf");
  EXPECT_EQ(r.error(), "Save panel closed unexpectedly");
  EXPECT_TRUE(capture.contains("PDF протокола печати: Save panel closed unexpectedly"));
}

// The folder does not exist beforehand, yet printing succeeds, and the file name carries the
// clock's millisecond count.
TEST_F(ReportCommands, PrintWritesAPrintFileAndOpensIt) {
  auto folder = tree_.root() / "data" / "tech.korvane.hub";
  ASSERT_TRUE(print(report(), folder).ok());
  auto file = folder / "print-report-1718000000123.pdf";
  EXPECT_TRUE(base::read_file(file)->starts_with("%PDF-1.7"));
  EXPECT_EQ(opener_.opened(), std::vector<std::string>{file.string()});
}

// Render, cache-folder and open failures each give their message and exactly one Warn line with
// the print prefix.
TEST_F(ReportCommands, PrintFailuresAreLoggedOnce) {
  struct Case {
    ReportDoc doc;
    base::Result<fs::path> folder;
    std::string fail_open;
    std::string message;
  } cases[] = {
      {report(0), tree_.root(), "", "A report has 1 to 10 pages, got 0"},
      {report(), base::err("no home"), "", "No cache folder for the report: no home"},
      {report(), tree_.root() / "a", "no handler", "The report could not be opened for printing: no handler"},
  };
  for (auto& c : cases) {
    opener_.fail = c.fail_open;
    base::log::Capture capture;
    auto st = print(std::move(c.doc), std::move(c.folder));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.message);
    auto lines = lines_of(capture, kTarget);
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].level, base::log::Level::Warn);
    EXPECT_EQ(lines[0].text, "Печать протокола: " + c.message);
  }
}

// A thrown exception becomes failed_text with its description, while a successful render returns
// the PDF bytes unchanged.
TEST_F(ReportCommands, AFailedRenderingTaskHasItsOwnMessage) {
  std::function<base::Result<std::string>()> job = []() -> base::Result<std::string> { throw std::runtime_error("worker gone"); };
  auto r = run_command(app_, main_, render_blocking(runtime_, std::move(job), "The report PDF could not be rendered: {}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The report PDF could not be rendered: worker gone");
  // The renderer's own result passes through unchanged.
  r = run_command(app_, main_, render_report_blocking(runtime_, report()));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("%PDF-1.7"));
}
