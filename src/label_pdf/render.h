#pragma once
// The label sheet writer: validates the whole sheet, then draws each page's rectangles as one
// filled path (overlaps stay black) and its texts on top, all in black.
#include <string>

#include "base/result.h"
#include "label_pdf/label_doc.h"

namespace korvane::hub::label_pdf {

struct LabelLimits {
  static constexpr float kMaxPageMm = 1000;
  static constexpr std::size_t kMaxPages = 20;
  static constexpr std::size_t kMaxRects = 40'000;
  static constexpr std::size_t kMaxTexts = 1'000;
  static constexpr std::size_t kMaxTextCharacters = 120;
  static constexpr float kMinSizePt = 1;
  static constexpr float kMaxSizePt = 72;
  static constexpr float kToleranceMm = 0.5f;  // right and bottom edges of rectangles only
};

// The PDF file, or one of the writer's messages.
base::Result<std::string> render_label_sheet_pdf(const LabelSheetDoc& doc);

}  // namespace korvane::hub::label_pdf
