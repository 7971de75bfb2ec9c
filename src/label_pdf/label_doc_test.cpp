/*
 * Checks that label_sheet_doc_from_value reads a label sheet written either as keyed objects or as
 * positional arrays, and that each malformed input fails with one exact message. When a key is
 * repeated, its last value is the one read.
 */
#include "label_pdf/label_doc.h"

#include <gtest/gtest.h>

using korvane::hub::label_pdf::label_sheet_doc_from_value;
using korvane::hub::report_pdf::Json;

namespace {
Json parse(const char* text) { return Json::parse(text); }
}  // namespace

TEST(LabelDocReader, TheLastOfRepeatedKeysIsRead) {
  auto sheet = label_sheet_doc_from_value(
      parse(R"({"pageWidthMm":10,"pageHeightMm":10,"pages":[{"rects":[{"x":1,"x":2,"y":0,"w":1,"h":1}],"texts":[]}]})"));
  ASSERT_TRUE(sheet.ok()) << sheet.error();
  EXPECT_EQ(sheet->pages[0].rects[0].x, 2.0f);
}

TEST(LabelDocReader, ShapesAndFaults) {
  // In positional form a sheet is [width, height, pages], a page is [rects, texts], a rectangle is
  // [x, y, w, h] and a text is [x, baseline, size, text]. The forms can be mixed, as here, where
  // page 1 is keyed and page 2 is positional.
  auto ok = label_sheet_doc_from_value(parse(R"([50, 30, [{"rects":[], "texts":[]}, [[[1,2,3,4]], [[1, 2, 8, "A"]]]]])"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->pages.size(), 2u);
  EXPECT_TRUE(ok->pages[0].rects.empty());
  EXPECT_EQ(ok->pages[1].rects[0].h, 4.0f);
  EXPECT_EQ(ok->pages[1].texts[0].text, "A");

  struct Case {
    const char* json;
    const char* fault;
  } cases[] = {
      {R"([50, 30])", "invalid length 2, expected struct LabelSheetDoc with 3 elements"},
      {R"([50, 30, [[[]]]])", "invalid length 1, expected struct LabelPage with 2 elements"},
      {R"([50, 30, [[[[1,2,3]], []]]])", "invalid length 3, expected struct MmRect with 4 elements"},
      {R"([50, 30, [[[], [[1,2,3]]]]])", "invalid length 3, expected struct MmText with 4 elements"},
      {R"({"pageWidthMm":50,"pageHeightMm":30,"pages":[{"rects":[]}]})", "missing field `texts`"},
      {R"({"pageWidthMm":50,"pageHeightMm":30,"pages":[{"rects":[{"x":true,"y":0,"w":1,"h":1}],"texts":[]}]})",
       "invalid type: boolean `true`, expected f32"},
  };
  // The messages are compared word for word, so rewording any reader error breaks these cases.
  for (const auto& c : cases) {
    auto doc = label_sheet_doc_from_value(parse(c.json));
    ASSERT_FALSE(doc.ok()) << c.json;
    EXPECT_EQ(doc.error(), c.fault) << c.json;
  }
}

