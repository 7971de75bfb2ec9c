#pragma once
// What the report and the label sheet renderers share: the checks of the page size and of a text
// line, and closing each page and the file with the document's own failure text.
#include <string>
#include <string_view>

#include "base/result.h"
#include "report_pdf/geometry.h"
#include "report_pdf/pdf_writer.h"
#include "report_pdf/record_reader.h"

namespace korvane::hub::report_pdf {

// Finite, positive and at most `max_mm` each way.
inline bool page_size_ok(float width, float height, float max_mm) {
  return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 && width <= max_mm &&
         height <= max_mm;
}

// A text line starts on the page, within the size limits, and has few enough characters.
template <typename Limits, typename Text>
bool text_line_ok(const Text& t, float width, float height) {
  return within(t.x, 0, width) && within(t.baseline, 0, height) &&
         within(t.size_pt, Limits::kMinSizePt, Limits::kMaxSizePt) &&
         count_characters(t.text) <= Limits::kMaxTextCharacters;
}

// `failed` carries "{}" for the writer's description.
base::Status end_written_page(PdfDocument& pdf, std::string_view failed);
base::Result<std::string> finish_written(PdfDocument& pdf, std::string_view failed);

}  // namespace korvane::hub::report_pdf
