/*
 * Turns a label sheet into PDF bytes. validate checks the whole sheet against LabelLimits before
 * anything is written, so a bad sheet produces no partial file and the error names the first
 * failing page. render_label_sheet_pdf then loads the embedded font and creates a document whose
 * size is converted from millimetres to points. For each page it fills all the rectangles as one
 * black path and then draws the texts on top. Every failure returns a message in place of the
 * file.
 */
#include "label_pdf/render.h"

#include <charconv>

#include <fmt/format.h>

#include "report_pdf/document_pages.h"
#include "report_pdf/geometry.h"
#include "report_pdf/pdf_writer.h"

namespace korvane::hub::label_pdf {

namespace {

using L = LabelLimits;
using report_pdf::mm_to_pt;
using report_pdf::page_size_ok;
using report_pdf::text_line_ok;

constexpr std::string_view kWriteFailed = "The label PDF could not be written: {}";

// The origin must not be negative and the size must be positive. Only the far edges get
// kToleranceMm of slack: on a page 100 mm wide, x=95 with w=5.5 passes because its right edge is
// 100.5, while w=5.51 fails.
bool rect_ok(const MmRect& r, float width, float height) {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) return false;
  // The negated comparisons also reject NaN, because every comparison with NaN is false.
  if (!(r.x >= 0) || !(r.y >= 0) || !(r.w > 0) || !(r.h > 0)) return false;
  const float right = r.x + r.w, bottom = r.y + r.h;
  return right <= width + L::kToleranceMm && bottom <= height + L::kToleranceMm;
}

// Checks run in this order: page size, page count, and then for each page in turn its counts,
// whether it is empty, its rectangles and its texts. The first failure is returned, with pages
// numbered from 1.
base::Status validate(const LabelSheetDoc& doc) {
  const float width = doc.page_width_mm, height = doc.page_height_mm;
  if (!page_size_ok(width, height, L::kMaxPageMm)) return base::err("The label sheet has an invalid page size");
  if (doc.pages.empty() || doc.pages.size() > L::kMaxPages)
    return base::err(fmt::format("A label sheet has 1 to {} pages, got {}", L::kMaxPages, doc.pages.size()));
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    const auto& page = doc.pages[i];
    const std::size_t n = i + 1;
    if (page.rects.size() > L::kMaxRects || page.texts.size() > L::kMaxTexts)
      return base::err(fmt::format("Label page {} carries too many items", n));
    if (page.rects.empty() && page.texts.empty())
      return base::err(fmt::format("Label page {} has neither shapes nor text", n));
    for (const auto& r : page.rects)
      if (!rect_ok(r, width, height)) return base::err(fmt::format("Label page {} has a shape outside the page", n));
    for (const auto& t : page.texts)
      if (!text_line_ok<L>(t, width, height))
        return base::err(fmt::format("Label page {} has a text line that cannot be drawn", n));
  }
  return {};
}

// The shortest decimal that reads back as the same float, never with an exponent.
std::string mm_text(float v) {
  // The longest fixed-notation form of any float is 39 integer digits for the largest value and
  // under 50 characters for the tiniest subnormal, so it fits in 128 characters.
  char buf[128];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// This is applied to the values after conversion to points, so a rectangle is built only from
// finite coordinates and a positive size.
bool proper(float x, float y, float w, float h) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0;
}

}  // namespace

base::Result<std::string> render_label_sheet_pdf(const LabelSheetDoc& doc) {
  // Validation runs before the font is loaded or any page is started, so invalid sheets cost no
  // writer work.
  if (auto st = validate(doc); !st.ok()) return std::move(st).take_error();
  auto font = report_pdf::embedded_font();
  if (!font.ok()) return base::err("The label font could not be loaded");
  // create can still refuse a size after validation. That refusal is reported with the same
  // message validation uses.
  auto created = report_pdf::PdfDocument::create(mm_to_pt(doc.page_width_mm), mm_to_pt(doc.page_height_mm));
  if (!created.ok()) return base::err("The label sheet has an invalid page size");
  auto& pdf = **created;
  constexpr report_pdf::GreyLevel kBlack = 0;
  // The buffer is reused across pages. Clearing it for each page keeps its capacity, so later
  // pages do not reallocate.
  std::vector<report_pdf::RectPt> rects;
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    const auto& page = doc.pages[i];
    const std::size_t n = i + 1;
    pdf.start_page();
    // A page that has only text skips the path entirely, so no empty fill is emitted.
    if (!page.rects.empty()) {
      rects.clear();
      rects.reserve(page.rects.size());
      for (const auto& r : page.rects) {
        const float x = mm_to_pt(r.x), y = mm_to_pt(r.y), w = mm_to_pt(r.w), h = mm_to_pt(r.h);
        if (!proper(x, y, w, h))
          return base::err(fmt::format("Label page {} has a rectangle that cannot be built: x={} y={} w={} h={}", n,
                                       mm_text(r.x), mm_text(r.y), mm_text(r.w), mm_text(r.h)));
        rects.push_back({x, y, w, h});
      }
      // One path, one fill: every subpath runs the same way round, so overlaps leave no holes.
      pdf.fill_rects(rects, kBlack);
      // fill_rects reports trouble through the writer's status rather than through a return value,
      // so the status is read right after the fill.
      if (auto st = pdf.status(); !st.ok())
        return base::err(fmt::format("Label page {} has shapes that could not be assembled into a path", n));
    }
    // Texts are drawn after the fill so they sit on top of the black shapes. Their size and
    // position were already checked by text_line_ok.
    for (const auto& t : page.texts) pdf.fill_text(**font, t.size_pt, mm_to_pt(t.x), mm_to_pt(t.baseline), t.text, kBlack);
    // Each page is closed and its write checked before the next page is started.
    if (auto st = report_pdf::end_written_page(pdf, kWriteFailed); !st.ok()) return std::move(st).take_error();
  }
  return report_pdf::finish_written(pdf, kWriteFailed);
}

}  // namespace korvane::hub::label_pdf
