/*
 * Tests render_label_sheet_pdf at each limit in LabelLimits, the order in which validation reports
 * faults, and the save_label_sheet command end to end. sheet builds a valid 100 by 50 mm sheet,
 * and each case breaks one value of it. render_error returns the writer's message, or "(rendered)"
 * on success. renders checks that the output starts with a PDF 1.7 header. LabelCommand connects
 * an App to fake dialogs, a recording opener and a pumped main thread, so a command can run to
 * completion inside a test.
 */
#include "label_pdf/render.h"

#include <limits>

#include <gtest/gtest.h>

#include "label_pdf/commands.h"
#include "base/log.h"
#include "base/test_support.h"
#include "report_print/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::hub::label_pdf;

namespace {

LabelSheetDoc sheet(std::size_t pages = 1) {
  LabelSheetDoc doc;
  doc.page_width_mm = 100;
  doc.page_height_mm = 50;
  // The two rectangles overlap: 10 to 30 and 25 to 45 across, 10 to 20 and 15 to 25 down. The text
  // line uses non-ASCII letters at baseline 45 of 50 mm. Every page therefore exercises overlap
  // filling and the embedded font.
  doc.pages.assign(pages, LabelPage{{{10, 10, 20, 10}, {25, 15, 20, 10}}, {{10, 45, 10, "PLA Ёж 1,75"}}});
  return doc;
}

std::string render_error(const LabelSheetDoc& doc) {
  auto r = render_label_sheet_pdf(doc);
  return r.ok() ? std::string("(rendered)") : r.error();
}

bool renders(const LabelSheetDoc& doc) {
  auto r = render_label_sheet_pdf(doc);
  if (!r.ok()) ADD_FAILURE() << r.error();
  // A failed render is also recorded as a test failure, so any case expected to render shows the
  // writer's message.
  return r.ok() && r->starts_with("%PDF-1.7");
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// Only the width and the page count vary. 1000 mm and 20 pages are inclusive maxima, and the first
// value past either one is refused. Zero width and infinity fail the same size check.
TEST(LabelRender, SheetLimits) {
  struct Case {
    const char* name;
    float width;
    std::size_t pages;
    const char* fault;
  } cases[] = {
      {"one page", 100, 1, nullptr},
      {"twenty pages", 100, 20, nullptr},
      {"width 1000", 1000, 1, nullptr},
      {"no pages", 100, 0, "A label sheet has 1 to 20 pages, got 0"},
      {"21 pages", 100, 21, "A label sheet has 1 to 20 pages, got 21"},
      {"width 0", 0, 1, "The label sheet has an invalid page size"},
      {"width 1000.01", 1000.01f, 1, "The label sheet has an invalid page size"},
      {"infinite", kInf, 1, "The label sheet has an invalid page size"},
  };
  for (const auto& c : cases) {
    auto doc = sheet(c.pages);
    doc.page_width_mm = c.width;
    if (c.fault) {
      EXPECT_EQ(render_error(doc), c.fault) << c.name;
    } else {
      EXPECT_TRUE(renders(doc)) << c.name;
    }
  }
}

TEST(LabelRender, PageContents) {
  auto doc = sheet();
  // 40,000 half-millimetre squares is exactly kMaxRects, and the one pushed next exceeds the count
  // limit.
  doc.pages[0].rects.assign(40'000, MmRect{1, 1, 0.5f, 0.5f});
  EXPECT_TRUE(renders(doc));
  doc.pages[0].rects.push_back({1, 1, 1, 1});
  EXPECT_EQ(render_error(doc), "Label page 1 carries too many items");

  doc = sheet();
  // 1,001 texts exceed kMaxTexts by one. Trimming back to 1,000 then renders.
  doc.pages[0].texts.assign(1'001, MmText{1, 10, 6, "x"});
  EXPECT_EQ(render_error(doc), "Label page 1 carries too many items");
  doc.pages[0].texts.resize(1'000);
  EXPECT_TRUE(renders(doc));

  doc = sheet();
  doc.pages[0].rects.clear();
  EXPECT_TRUE(renders(doc));  // text only
  doc = sheet();
  doc.pages[0].texts.clear();
  EXPECT_TRUE(renders(doc));  // shapes only
  // An empty page fails even though the page before it is valid, and the message numbers it 2.
  doc.pages.push_back({});
  EXPECT_EQ(render_error(doc), "Label page 2 has neither shapes nor text");
}

// Against the 100 by 50 mm page, x=95 with w=5.5 puts the right edge at 100.5, exactly within the
// 0.5 mm tolerance, while 5.51 goes past it. The same holds for the bottom edge at y=45. Origins
// get no tolerance at all.
TEST(LabelRender, RectangleLimits) {
  struct Case {
    const char* name;
    MmRect r;
    bool ok;
  } cases[] = {
      {"at the origin", {0, 0, 5, 5}, true},
      {"x -0.01", {-0.01f, 0, 5, 5}, false},
      {"y -0.01", {0, -0.01f, 5, 5}, false},
      {"right edge 0.5 beyond", {95, 0, 5.5f, 5}, true},
      {"right edge 0.51 beyond", {95, 0, 5.51f, 5}, false},
      {"bottom edge 0.5 beyond", {0, 45, 5, 5.5f}, true},
      {"bottom edge 0.51 beyond", {0, 45, 5, 5.51f}, false},
      {"width 0", {0, 0, 0, 5}, false},
      {"negative height", {0, 0, 5, -1}, false},
      {"infinite", {0, 0, kInf, 5}, false},
  };
  for (const auto& c : cases) {
    auto doc = sheet();
    doc.pages[0].rects = {c.r};
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Label page 1 has a shape outside the page") << c.name;
    }
  }
}

// Text size must lie within 1 to 72 pt inclusive, and a text of 120 'W's passes while 121 fails. x
// may equal the page width but not exceed it, and the baseline may not pass the page height.
TEST(LabelRender, TextLimits) {
  struct Case {
    const char* name;
    MmText t;
    bool ok;
  } cases[] = {
      {"size 1", {0, 10, 1, "a"}, true},
      {"size 72", {0, 10, 72, "a"}, true},
      {"size 0.99", {0, 10, 0.99f, "a"}, false},
      {"size 72.01", {0, 10, 72.01f, "a"}, false},
      {"x at page width", {100, 10, 8, "a"}, true},
      {"x beyond", {100.01f, 10, 8, "a"}, false},
      {"baseline beyond", {0, 50.01f, 8, "a"}, false},
      {"120 characters", {0, 10, 8, std::string(120, 'W')}, true},
      {"121 characters", {0, 10, 8, std::string(121, 'W')}, false},
  };
  for (const auto& c : cases) {
    auto doc = sheet();
    doc.pages[0].texts = {c.t};
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Label page 1 has a text line that cannot be drawn") << c.name;
    }
  }
}

TEST(LabelRender, ValidationOrder) {
  // Page 2's bad text line comes before page 3's bad rectangle.
  auto doc = sheet(3);
  // Page 3 gets a bad rectangle and page 2 a bad text, so the result shows that pages are checked
  // in order, ahead of any kind of fault.
  doc.pages[2].rects[0].x = -1;
  doc.pages[1].texts[0].size_pt = 100;
  EXPECT_EQ(render_error(doc), "Label page 2 has a text line that cannot be drawn");
  // Within a page: counts and emptiness, then rectangles, then texts.
  doc = sheet();
  doc.pages[0].rects[0].w = 0;
  doc.pages[0].texts[0].size_pt = 100;
  EXPECT_EQ(render_error(doc), "Label page 1 has a shape outside the page");
  // Every one of these rectangles is also outside the page, yet the count error is the one
  // reported, which shows counts are checked before shapes.
  doc.pages[0].rects.assign(40'001, MmRect{-1, 0, 1, 1});
  EXPECT_EQ(render_error(doc), "Label page 1 carries too many items");
}

class LabelCommand : public ::testing::Test {
 protected:
  // Registers the fake dialogs as the App's Dialogs, so save_label_sheet asks them for a path
  // instead of opening a real dialog.
  LabelCommand() : runtime_(2, 1), app_(runtime_, main_) { app_.manage<shell::Dialogs>(dialogs_); }
  base::Result<std::optional<std::string>> save(LabelSheetDoc doc, std::string name) {
    // run_command drives the command on the pumped main thread until it yields the saved path or
    // an error.
    return hub::report_print::testing::run_command(app_, main_, save_label_sheet(app_, opener_, std::move(doc), std::move(name)));
  }
  base::testing::TempTree tree_;
  base::Runtime runtime_;
  hub::report_print::testing::PumpedMainThread main_;
  shell::App app_;
  // This is initialised after main_, which it takes, and before the constructor body hands it to
  // app_.
  std::shared_ptr<hub::report_print::testing::FakeSaveDialogs> dialogs_ =
      std::make_shared<hub::report_print::testing::FakeSaveDialogs>(main_);
  hub::report_print::testing::RecordingOpener opener_;
};

TEST_F(LabelCommand, SavesUnderItsOwnNamesAndTexts) {
  auto path = tree_.root() / "labels.pdf";
  dialogs_->answer = std::optional<fs::path>(path);
  auto r = save(sheet(), "Report");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, path.string());
  // The dialog's default file name is spool-labels.pdf even though "Report" was suggested.
  EXPECT_EQ(dialogs_->shown.at(0).default_path, fs::path("spool-labels.pdf"));
  EXPECT_TRUE(fs::exists(path));

  base::log::Capture capture;
  // A failure to open the file still counts as a successful save. The file stays, and the failure
  // is only logged.
  opener_.fail = "no handler";
  ASSERT_TRUE(save(sheet(), "a.pdf").ok());
  EXPECT_TRUE(capture.contains(fmt::format("PDF этикеток сохранён в {}, но не открылся: no handler", path.string())));

  // A validation error is returned unchanged and also logged, and every captured log line carries
  // the label_pdf target.
  r = save(sheet(21), "a.pdf");
  EXPECT_EQ(r.error(), "A label sheet has 1 to 20 pages, got 21");
  EXPECT_TRUE(capture.contains("PDF этикеток: A label sheet has 1 to 20 pages, got 21"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.target, "korvane_hub_lib::label_pdf");

  // A path inside a missing folder makes the write fail, and the system's reason is appended to
  // the save message.
  dialogs_->answer = std::optional<fs::path>(tree_.root() / "no" / "x.pdf");
  r = save(sheet(), "a.pdf");
  EXPECT_EQ(r.error(), "The label PDF could not be saved: No such file or directory");
}
