#pragma once
// The report renderer: validates a whole ReportDoc against its limits, then draws it. The first
// fault ends the call with its message; nothing is kept between calls.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "report_pdf/pdf_writer.h"
#include "report_pdf/report_doc.h"

namespace korvane::hub::report_pdf {

// Limits of a report (counts are inclusive maxima).
struct ReportLimits {
  static constexpr float kMaxPageMm = 1000;
  static constexpr std::size_t kMaxPages = 10;
  static constexpr std::size_t kMaxImages = 4;
  static constexpr std::size_t kMaxBase64Bytes = 11'184'812;  // the base64 length of 8 MiB
  static constexpr std::size_t kMaxImageBytes = 8'388'608;
  static constexpr std::uint64_t kMaxImagePixels = 16'000'000;
  static constexpr std::size_t kMaxTexts = 600;
  static constexpr std::size_t kMaxRules = 200;
  static constexpr std::size_t kMaxPlacements = 4;
  static constexpr std::size_t kMaxTextCharacters = 200;
  static constexpr float kMinSizePt = 4;
  static constexpr float kMaxSizePt = 40;
  static constexpr float kMaxRuleWidthMm = 5;
  static constexpr float kToleranceMm = 0.5f;
};

// The PDF file, or one of the renderer's messages.
base::Result<std::string> render_report_pdf(const ReportDoc& doc);

// Every picture in list order (placed or not), stopping at the first failure.
base::Result<std::vector<std::shared_ptr<PdfImage>>> decode_report_images(const std::vector<ReportImage>& images);
base::Result<std::shared_ptr<PdfImage>> decode_report_image(const ReportImage& image);

}  // namespace korvane::hub::report_pdf
