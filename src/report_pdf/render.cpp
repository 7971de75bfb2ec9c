/*
 * Turns a ReportDoc into PDF bytes in three phases. First, validate checks page size, counts,
 * coordinates and picture lengths against ReportLimits without decoding anything. Next,
 * decode_report_images decodes each picture once into a shared PdfImage. Finally, every page is
 * started, drawn and ended in list order. Each phase stops at its first fault and returns that
 * message, so a call yields either a whole file or one error. Placements name pictures by index
 * into the decoded list, and validate has already checked that index.
 */
#include "report_pdf/render.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "report_pdf/document_pages.h"
#include "report_pdf/geometry.h"
#include "report_pdf/image_header.h"

namespace korvane::hub::report_pdf {

namespace {

using L = ReportLimits;

// The writer's own message fills the single placeholder; end_written_page and finish_written both
// receive this pattern, so a fault from either step reads alike.
constexpr std::string_view kWriteFailed = "The report PDF could not be written: {}";

// Text lines get the shared line checks under the report limits; gray must also lie in 0 to 1 with
// both ends included, so 1 passes and 1.0001 fails.
bool text_ok(const ReportText& t, float width, float height) {
  return text_line_ok<L>(t, width, height) && within(t.gray, 0, 1);
}

// End points may lie up to kToleranceMm outside the page on each side: on A4 a rule from (-0.5,
// -0.5) to (210.5, 297.5) passes, while x1 = -0.51 fails. The width must be finite, above zero and
// at most kMaxRuleWidthMm, so 0 and 5.01 fail and 5 passes.
bool rule_ok(const ReportRule& r, float width, float height) {
  const float low = -L::kToleranceMm, right = width + L::kToleranceMm, bottom = height + L::kToleranceMm;
  return within(r.x1, low, right) && within(r.x2, low, right) && within(r.y1, low, bottom) &&
         within(r.y2, low, bottom) && std::isfinite(r.width_mm) && r.width_mm > 0 &&
         r.width_mm <= L::kMaxRuleWidthMm && within(r.gray, 0, 1);
}

// Both corners, the origin and the origin plus the size, must stay within the page grown by the
// tolerance: at x = 210 on A4, w = 0.5 ends at 210.5 and passes, w = 0.6 does not. ref must be
// below the picture count, which lets the draw loop index the decoded list without a check.
bool placement_ok(const ImagePlacement& p, float width, float height, std::size_t pictures) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.w) || !std::isfinite(p.h)) return false;
  if (!(p.w > 0) || !(p.h > 0)) return false;
  const float low = -L::kToleranceMm, right = width + L::kToleranceMm, bottom = height + L::kToleranceMm;
  const float x_end = p.x + p.w, y_end = p.y + p.h;
  return within(p.x, low, right) && within(x_end, low, right) && within(p.y, low, bottom) &&
         within(y_end, low, bottom) && p.ref < pictures;
}

// Steps 1 to 5: everything that can be told without decoding or drawing, cheapest first.
base::Status validate(const ReportDoc& doc) {
  const float width = doc.page_width_mm, height = doc.page_height_mm;
  // The page size is tested first, since every later coordinate bound is taken from it.
  if (!page_size_ok(width, height, L::kMaxPageMm)) return base::err("The report has an invalid page size");
  if (doc.pages.empty() || doc.pages.size() > L::kMaxPages)
    return base::err(fmt::format("A report has 1 to {} pages, got {}", L::kMaxPages, doc.pages.size()));
  // Picture count and base64 lengths come before any page, so an oversized picture is reported
  // even when a page is also bad.
  if (doc.images.size() > L::kMaxImages) return base::err(fmt::format("A report carries at most {} images", L::kMaxImages));
  for (const auto& image : doc.images)
    if (image.base64.size() > L::kMaxBase64Bytes) return base::err("A report image is too large");
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    const auto& page = doc.pages[i];
    const std::size_t n = i + 1;
    // Within a page the item counts come first, then texts, rules and placements, each list in
    // order; the first failing item names its page, counted from 1.
    if (page.texts.size() > L::kMaxTexts || page.rules.size() > L::kMaxRules || page.images.size() > L::kMaxPlacements)
      return base::err(fmt::format("Report page {} carries too many items", n));
    for (const auto& t : page.texts)
      if (!text_ok(t, width, height)) return base::err(fmt::format("Report page {} has a text line that cannot be drawn", n));
    for (const auto& r : page.rules)
      if (!rule_ok(r, width, height)) return base::err(fmt::format("Report page {} has a rule that cannot be drawn", n));
    for (const auto& p : page.images)
      if (!placement_ok(p, width, height, doc.images.size()))
        return base::err(fmt::format("Report page {} has an image that cannot be placed", n));
  }
  return {};
}

bool positive_finite(float v) { return std::isfinite(v) && v > 0; }

}  // namespace

// Checks run cheapest first: base64 decoding, decoded length (exactly kMaxImageBytes passes), the
// header's size, the pixel count, and only then the full decode. 4000 × 4000 = 16,000,000 pixels
// sits at the limit and passes; 4001 × 4000 = 16,004,000 fails.
base::Result<std::shared_ptr<PdfImage>> decode_report_image(const ReportImage& image) {
  auto bytes = base::base64_decode(image.base64);
  if (!bytes.ok()) return base::err(fmt::format("A report image is not valid base64: {}", bytes.error()));
  if (bytes->size() > L::kMaxImageBytes) return base::err("A report image is too large");
  auto size = read_image_size(*bytes);
  if (!size.ok()) return base::err(fmt::format("A report image has an unreadable header: {}", size.error()));
  // Both sides are below 2^32, so the product fits in 64 bits.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  if (pixels > L::kMaxImagePixels)
    return base::err(fmt::format("A report image has too many pixels: {}\u00d7{}", size->width, size->height));
  // The declared format alone picks the decoder, so a JPEG declared as PNG ends with the decoding
  // message.
  auto decoded = image.format == ImageFormat::Jpeg ? PdfImage::from_jpeg(*bytes, true) : PdfImage::from_png(*bytes, true);
  if (!decoded.ok()) return base::err(fmt::format("A report image could not be decoded: {}", decoded.error()));
  return decoded;
}

// Output slot i holds images[i], which placements address through ref.
base::Result<std::vector<std::shared_ptr<PdfImage>>> decode_report_images(const std::vector<ReportImage>& images) {
  std::vector<std::shared_ptr<PdfImage>> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    auto decoded = decode_report_image(image);
    if (!decoded.ok()) return std::move(decoded).take_error();
    out.push_back(std::move(*decoded));
  }
  return out;
}

base::Result<std::string> render_report_pdf(const ReportDoc& doc) {
  // Validation comes before the font and any decoding, so a malformed document costs neither.
  if (auto st = validate(doc); !st.ok()) return std::move(st).take_error();
  auto font = embedded_font();
  if (!font.ok()) return base::err("The report font could not be loaded");
  auto pictures = decode_report_images(doc.images);
  if (!pictures.ok()) return std::move(pictures).take_error();

  // Page sizes become points here: 210 mm × 72 / 25.4 is about 595.3 pt.
  auto created = PdfDocument::create(mm_to_pt(doc.page_width_mm), mm_to_pt(doc.page_height_mm));
  if (!created.ok()) return base::err("The report has an invalid page size");
  PdfDocument& pdf = **created;
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    const auto& page = doc.pages[i];
    const std::size_t n = i + 1;
    pdf.start_page();
    // Pictures underneath, rules above them, texts on top, whatever the lists' order.
    for (const auto& p : page.images) {
      const float w = mm_to_pt(p.w), h = mm_to_pt(p.h);
      if (!positive_finite(w) || !positive_finite(h))
        return base::err(fmt::format("Report page {} has an image of zero size", n));
      // Every placement of one picture draws the same decoded PdfImage object.
      pdf.draw_image(*(*pictures)[p.ref], mm_to_pt(p.x), mm_to_pt(p.y), w, h);
    }
    for (const auto& r : page.rules) {
      const float x1 = mm_to_pt(r.x1), y1 = mm_to_pt(r.y1), x2 = mm_to_pt(r.x2), y2 = mm_to_pt(r.y2);
      if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
        return base::err(fmt::format("Report page {} has a rule that could not be built", n));
      pdf.stroke_line(x1, y1, x2, y2, mm_to_pt(r.width_mm), grey_level(r.gray));
    }
    for (const auto& t : page.texts)
      pdf.fill_text(**font, t.size_pt, mm_to_pt(t.x), mm_to_pt(t.baseline), t.text, grey_level(t.gray));
    // Each page is ended before the next one starts; a write fault there ends the call.
    if (auto st = end_written_page(pdf, kWriteFailed); !st.ok()) return std::move(st).take_error();
  }
  return finish_written(pdf, kWriteFailed);
}

}  // namespace korvane::hub::report_pdf
