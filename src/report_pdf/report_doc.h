#pragma once
// The print report that the page composes: pages of text lines, rules and pictures, positions in
// millimetres from the top-left corner, text sizes in points, greys from 0 (black) to 1 (white).
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "report_pdf/record_reader.h"

namespace korvane::hub::report_pdf {

struct ReportText {
  float x = 0;
  float baseline = 0;
  float size_pt = 0;
  std::string text;
  float gray = 0;
};

struct ReportRule {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  float width_mm = 0;
  float gray = 0;
};

struct ImagePlacement {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  std::uint64_t ref = 0;  // position in ReportDoc::images
};

enum class ImageFormat { Png, Jpeg };

struct ReportImage {
  ImageFormat format = ImageFormat::Png;
  std::string base64;  // the whole image file
};

// Drawn as placements, then rules, then texts.
struct ReportPage {
  std::vector<ReportText> texts;
  std::vector<ReportRule> rules;
  std::vector<ImagePlacement> images;
};

struct ReportDoc {
  float page_width_mm = 0;
  float page_height_mm = 0;
  std::vector<ReportPage> pages;
  std::vector<ReportImage> images;
};

// Reads the `doc` argument of the report commands; the fault is the reader's message. Only the
// shape is checked here: limits are the renderer's.
base::Result<ReportDoc> report_doc_from_value(const Json& value);

base::Result<ImageFormat> read_image_format(const Json& value);

}  // namespace korvane::hub::report_pdf
