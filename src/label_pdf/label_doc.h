#pragma once
// The label sheet that the page composes: pages of filled black rectangles (the labels' 2-D codes,
// one rectangle per run of dark modules, overlapping their neighbours) and black text lines.
// Millimetres from the top-left corner; text sizes in points.
#include <string>
#include <vector>

#include "base/result.h"
#include "report_pdf/record_reader.h"

namespace korvane::hub::label_pdf {

struct MmRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

struct MmText {
  float x = 0;
  float baseline = 0;
  float size_pt = 0;
  std::string text;
};

// Rectangles are drawn before texts.
struct LabelPage {
  std::vector<MmRect> rects;
  std::vector<MmText> texts;
};

struct LabelSheetDoc {
  float page_width_mm = 0;
  float page_height_mm = 0;
  std::vector<LabelPage> pages;
};

// Reads the `doc` argument of save_label_sheet; the fault is the reader's message.
base::Result<LabelSheetDoc> label_sheet_doc_from_value(const report_pdf::Json& value);

}  // namespace korvane::hub::label_pdf
