/*
 * Exercises render_report_pdf and the image decoding from outside. Table-driven cases push each
 * limit to its boundary and one step past it. Other cases check that validation reports faults in
 * a fixed order (pictures before pages, page by page, texts before rules before placements) and
 * that each image fault carries its own message prefix. JPEG cases build files with extra bytes or
 * unusual coding and look for the clean stream inside the output, and qpdf parses the output to
 * inspect image dictionaries and page content. The last test checks that concurrent renderings of
 * one document give identical bytes.
 */
#include "report_pdf/render.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

// Defined before the qpdf headers because they read it when included.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/base64.h"
#include "report_pdf/geometry.h"
#include "report_pdf/jpeg_check.h"
#include "report_pdf/test_images.h"

using namespace korvane::hub::report_pdf;
using korvane::base::base64_encode;

namespace {

// Defaults are 10 pt, an eight-letter Cyrillic word and gray 0; tests override one value at a
// time.
ReportText text(float x, float baseline, float size = 10, std::string s = "Протокол", float gray = 0) {
  return {x, baseline, size, std::move(s), gray};
}

// The base document is an A4 page (210 × 297 mm) with one text line, one horizontal rule 0.3 mm
// wide at y 30, and no pictures; each test changes only what it examines.
ReportDoc one_page() {
  ReportDoc doc;
  doc.page_width_mm = 210;
  doc.page_height_mm = 297;
  doc.pages.push_back({{text(10, 20)}, {{10, 30, 200, 30, 0.3f, 0}}, {}});
  return doc;
}

// Pictures travel as base64 text, the form in which the renderer receives them.
ReportImage png_picture(int w = 8, int h = 6) { return {ImageFormat::Png, base64_encode(test_images::png_image(w, h, 128))}; }

// On success this returns a marker that no fault message equals, so an expected fault that does
// not happen fails the comparison.
std::string render_error(const ReportDoc& doc) {
  auto r = render_report_pdf(doc);
  return r.ok() ? std::string("(rendered)") : r.error();
}

bool renders(const ReportDoc& doc) {
  auto r = render_report_pdf(doc);
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() && r->starts_with("%PDF-1.7");
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(ReportRender, RendersAPdf17File) {
  auto doc = one_page();
  doc.images.push_back(png_picture());
  doc.pages[0].images.push_back({10, 40, 50, 40, 0});
  auto pdf = render_report_pdf(doc);
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_TRUE(pdf->starts_with("%PDF-1.7\n"));
  // The file carries metadata but no creation date or producer key, so its bytes do not depend on
  // when it was made, which the parallel test's byte comparison needs.
  EXPECT_NE(pdf->find("/Metadata"), std::string::npos);
  EXPECT_EQ(pdf->find("/CreationDate"), std::string::npos);
  EXPECT_EQ(pdf->find("/Producer"), std::string::npos);
  EXPECT_NE(pdf->rfind("%%EOF"), std::string::npos);
}

// Each limit is tried at its boundary and just past it: width 1000 passes and 1000.01 fails, ten
// pages pass and eleven fail, four pictures pass and five fail. Zero, negative, infinite and NaN
// widths all give the page size message.
TEST(ReportRender, PageSizeAndCounts) {
  struct Case {
    const char* name;
    float width;
    std::size_t pages;
    std::size_t images;
    const char* fault;  // null: renders
  } cases[] = {
      {"A4", 210, 1, 0, nullptr},
      {"width 1000", 1000, 1, 0, nullptr},
      {"ten pages", 210, 10, 0, nullptr},
      {"four pictures", 210, 1, 4, nullptr},
      {"width 1000.01", 1000.01f, 1, 0, "The report has an invalid page size"},
      {"width 0", 0, 1, 0, "The report has an invalid page size"},
      {"negative width", -210, 1, 0, "The report has an invalid page size"},
      {"infinite width", kInf, 1, 0, "The report has an invalid page size"},
      {"NaN width", kNaN, 1, 0, "The report has an invalid page size"},
      {"no pages", 210, 0, 0, "A report has 1 to 10 pages, got 0"},
      {"eleven pages", 210, 11, 0, "A report has 1 to 10 pages, got 11"},
      {"five pictures", 210, 1, 5, "A report carries at most 4 images"},
  };
  for (const auto& c : cases) {
    ReportDoc doc = one_page();
    doc.page_width_mm = c.width;
    doc.pages.assign(c.pages, doc.pages[0]);
    for (std::size_t i = 0; i < c.images; ++i) doc.images.push_back(png_picture());
    if (c.fault) {
      EXPECT_EQ(render_error(doc), c.fault) << c.name;
    } else {
      EXPECT_TRUE(renders(doc)) << c.name;
    }
  }
}

TEST(ReportRender, PictureCountIsTestedBeforeAnyPage) {
  auto doc = one_page();
  doc.pages[0].texts[0].size_pt = 100;  // a bad page, but the pictures come first
  doc.images.assign(5, png_picture());
  EXPECT_EQ(render_error(doc), "A report carries at most 4 images");
}

TEST(ReportRender, TextLineLimits) {
  std::string cyrillic200;
  // Each Ж is two bytes of UTF-8, so the 200-character limit counts characters: 400 bytes of
  // Cyrillic pass, and one more ASCII letter makes the line fail.
  for (int i = 0; i < 200; ++i) cyrillic200 += "Ж";
  // Unlike rules and placements, text positions get no tolerance: x = -0.1 fails, while -0.0
  // passes because it compares equal to 0. The size bounds 4 and 40 are both inclusive.
  struct Case {
    const char* name;
    ReportText t;
    bool ok;
  } cases[] = {
      {"size 4", text(10, 10, 4), true},
      {"size 40", text(10, 10, 40), true},
      {"size 3.99", text(10, 10, 3.99f), false},
      {"size 40.01", text(10, 10, 40.01f), false},
      {"x at page width", text(210, 10), true},
      {"baseline at page height", text(0, 297), true},
      {"x -0.1 (no tolerance)", text(-0.1f, 10), false},
      {"x -0", text(-0.0f, 10), true},
      {"baseline beyond", text(0, 297.01f), false},
      {"200 Cyrillic letters", text(0, 10, 4, cyrillic200), true},
      {"201 letters", text(0, 10, 4, cyrillic200 + "a"), false},
      {"gray 1", text(0, 10, 10, "a", 1), true},
      {"gray 1.0001", text(0, 10, 10, "a", 1.0001f), false},
      {"gray -0.01", text(0, 10, 10, "a", -0.01f), false},
      {"NaN size", text(0, 10, kNaN), false},
      {"infinite x", text(kInf, 10), false},
  };
  for (const auto& c : cases) {
    auto doc = one_page();
    // The sample line is replaced, so only the case's own line is checked.
    doc.pages[0].texts = {c.t};
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Report page 1 has a text line that cannot be drawn") << c.name;
    }
  }
}

TEST(ReportRender, RuleLimits) {
  // Coinciding end points still form a valid rule; only the coordinates, width and gray are
  // bounded.
  struct Case {
    const char* name;
    ReportRule r;
    bool ok;
  } cases[] = {
      {"corner to corner with tolerance", {-0.5f, -0.5f, 210.5f, 297.5f, 1, 0}, true},
      {"x1 -0.51", {-0.51f, 0, 10, 10, 1, 0}, false},
      {"y2 beyond", {0, 0, 10, 297.51f, 1, 0}, false},
      {"width 5", {0, 0, 10, 10, 5, 0}, true},
      {"width 0", {0, 0, 10, 10, 0, 0}, false},
      {"width 5.01", {0, 0, 10, 10, 5.01f, 0}, false},
      {"points coincide", {10, 10, 10, 10, 1, 0}, true},
      {"gray 0.5", {0, 0, 10, 10, 1, 0.5f}, true},
      {"gray above 1", {0, 0, 10, 10, 1, 1.0001f}, false},
      {"NaN", {kNaN, 0, 10, 10, 1, 0}, false},
  };
  for (const auto& c : cases) {
    auto doc = one_page();
    doc.pages[0].rules = {c.r};
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Report page 1 has a rule that cannot be drawn") << c.name;
    }
  }
}

TEST(ReportRender, PlacementLimits) {
  // Both corners are tested: the bottom beyond case starts at 290 and ends at 297.6, past 297.5. A
  // ref equal to the picture count, here 1, is already out of range.
  struct Case {
    const char* name;
    ImagePlacement p;
    bool ok;
  } cases[] = {
      {"inside", {10, 10, 50, 40, 0}, true},
      {"x at page width, w 0.5", {210, 10, 0.5f, 10, 0}, true},
      {"x at page width, w 0.6", {210, 10, 0.6f, 10, 0}, false},
      {"from -0.5", {-0.5f, -0.5f, 10, 10, 0}, true},
      {"x -0.51", {-0.51f, 0, 10, 10, 0}, false},
      {"bottom beyond", {0, 290, 10, 7.6f, 0}, false},
      {"zero width", {0, 0, 0, 10, 0}, false},
      {"negative height", {0, 0, 10, -1, 0}, false},
      {"ref equal to the count", {0, 0, 10, 10, 1}, false},
      {"NaN", {0, kNaN, 10, 10, 0}, false},
  };
  for (const auto& c : cases) {
    auto doc = one_page();
    // Exactly one picture, so ref 0 is the only valid index.
    doc.images = {png_picture()};
    doc.pages[0].images = {c.p};
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Report page 1 has an image that cannot be placed") << c.name;
    }
  }
}

TEST(ReportRender, PerPageCounts) {
  struct Case {
    const char* name;
    std::size_t texts, rules, placements;
    bool ok;
  } cases[] = {
      {"at the limits", 600, 200, 4, true},
      {"601 texts", 601, 0, 0, false},
      {"201 rules", 0, 201, 0, false},
      {"5 placements", 0, 0, 5, false},
  };
  for (const auto& c : cases) {
    auto doc = one_page();
    doc.images = {png_picture()};
    auto& page = doc.pages[0];
    page.texts.assign(c.texts, text(10, 10, 6, "x"));
    page.rules.assign(c.rules, ReportRule{1, 1, 2, 2, 0.1f, 0});
    // Every placement uses ref 0 of the one picture, so the four at the limit are valid items.
    page.images.assign(c.placements, ImagePlacement{1, 1, 2, 2, 0});
    // A second, identical page is appended: a fault must still name page 1, the first one checked.
    doc.pages.push_back(doc.pages[0]);
    if (c.ok) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      EXPECT_EQ(render_error(doc), "Report page 1 carries too many items") << c.name;
    }
  }
}

TEST(ReportRender, ValidationOrder) {
  // Page 1's bad text line is reported before page 2's bad rule.
  auto doc = one_page();
  doc.pages.push_back(doc.pages[0]);
  doc.pages[1].rules[0].width_mm = 0;
  doc.pages[0].texts[0].size_pt = 1;
  EXPECT_EQ(render_error(doc), "Report page 1 has a text line that cannot be drawn");
  // Within a page: text lines, then rules, then placements.
  doc = one_page();
  doc.pages[0].rules[0].width_mm = 0;
  // ref 3 with no pictures is a bad placement, but the bad rule checked before it is what gets
  // reported.
  doc.pages[0].images.push_back({0, 0, 1, 1, 3});
  EXPECT_EQ(render_error(doc), "Report page 1 has a rule that cannot be drawn");
  // Adding a bad text line moves the report to it, since texts are checked before rules.
  doc.pages[0].texts[0].x = -1;
  EXPECT_EQ(render_error(doc), "Report page 1 has a text line that cannot be drawn");
  // Page numbers count from 1.
  doc = one_page();
  doc.pages.assign(3, doc.pages[0]);
  // This document has no pictures, so ref 0 is out of range on page 3 alone.
  doc.pages[2].images.push_back({0, 0, 1, 1, 0});
  EXPECT_EQ(render_error(doc), "Report page 3 has an image that cannot be placed");
}

TEST(ReportRender, PictureLengthIsTestedBeforeDecoding) {
  auto doc = one_page();
  // Exactly the limit passes the length test (and then fails as base64: "!" is no letter).
  doc.images = {{ImageFormat::Png, std::string(ReportLimits::kMaxBase64Bytes, '!')}};
  EXPECT_EQ(render_error(doc).rfind("A report image is not valid base64: ", 0), 0u);
  // One byte past the limit is refused before decoding is tried.
  doc.images[0].base64.push_back('!');
  EXPECT_EQ(render_error(doc), "A report image is too large");
  // Also before any page is looked at.
  doc.pages[0].texts[0].size_pt = 1;
  EXPECT_EQ(render_error(doc), "A report image is too large");
}

TEST(ReportRender, PictureDecoding) {
  // These cases show how strict the base64 reading is: line breaks, missing padding, a data URL
  // prefix and the URL-safe alphabet are all refused. The overflowing header's sides multiply to
  // about 4.6 × 10^18, which still fits in 64 bits, so the real count is reported.
  const std::string png = test_images::png_image(8, 6, 50);
  const std::string jpeg = test_images::jpeg_image(8, 6);
  const std::string png64 = base64_encode(png);
  struct Case {
    const char* name;
    ReportImage image;
    std::string fault;  // prefix; empty: renders
  } cases[] = {
      {"png", {ImageFormat::Png, png64}, ""},
      {"jpeg", {ImageFormat::Jpeg, base64_encode(jpeg)}, ""},
      {"line break", {ImageFormat::Png, png64.substr(0, 8) + "\n" + png64.substr(8)}, "A report image is not valid base64: "},
      {"no padding", {ImageFormat::Png, base64_encode("ab").substr(0, 3)}, "A report image is not valid base64: "},
      {"data url", {ImageFormat::Png, "data:image/png;base64," + png64}, "A report image is not valid base64: "},
      {"url-safe letters", {ImageFormat::Png, "-_-_"}, "A report image is not valid base64: "},
      {"not an image", {ImageFormat::Png, base64_encode("plain text, no picture")}, "A report image has an unreadable header: unknown image format"},
      {"4001 x 4000", {ImageFormat::Png, base64_encode(test_images::png_header_only(4001, 4000))}, "A report image has too many pixels: 4001\u00d74000"},
      {"overflowing header", {ImageFormat::Png, base64_encode(test_images::png_header_only(0x7fffffff, 0x7fffffff))}, "A report image has too many pixels: 2147483647\u00d72147483647"},
      {"jpeg declared png", {ImageFormat::Png, base64_encode(jpeg)}, "A report image could not be decoded: "},
      {"png declared jpeg", {ImageFormat::Jpeg, png64}, "A report image could not be decoded: "},
      {"cut png", {ImageFormat::Png, base64_encode(png.substr(0, png.size() - 20))}, "A report image could not be decoded: "},
      {"cut jpeg", {ImageFormat::Jpeg, base64_encode(jpeg.substr(0, jpeg.size() / 2))}, "A report image could not be decoded: "},
  };
  for (const auto& c : cases) {
    auto doc = one_page();
    doc.images = {c.image};  // not placed: every picture is decoded anyway
    if (c.fault.empty()) {
      EXPECT_TRUE(renders(doc)) << c.name;
    } else {
      auto e = render_error(doc);
      EXPECT_EQ(e.rfind(c.fault, 0), 0u) << c.name << ": " << e;
    }
  }
}

TEST(ReportRender, DecodedSizeLimit) {
  // 8 MiB of decoded bytes pass the size test (and then fail as an image); one more byte does not.
  ReportImage at_limit{ImageFormat::Png, base64_encode(std::string(ReportLimits::kMaxImageBytes, 'x'))};
  // 8,388,608 bytes of letters pass the size test and fail only when the header is read.
  EXPECT_EQ(decode_report_image(at_limit).error(), "A report image has an unreadable header: unknown image format");
  ReportImage over{ImageFormat::Png, base64_encode(std::string(ReportLimits::kMaxImageBytes + 1, 'x'))};
  EXPECT_EQ(decode_report_image(over).error(), "A report image is too large");
}

// 4000 × 4000 is exactly 16,000,000 pixels, the inclusive limit.
TEST(ReportRender, FourThousandSquarePictureRenders) {
  auto doc = one_page();
  doc.images = {{ImageFormat::Png, base64_encode(test_images::png_image(4000, 4000, 200))}};
  doc.pages[0].images.push_back({0, 0, 100, 100, 0});
  EXPECT_TRUE(renders(doc));
}

TEST(ReportRender, APictureIsDecodedOnceAndStoredOnce) {
  auto doc = one_page();
  doc.images = {{ImageFormat::Jpeg, base64_encode(test_images::jpeg_image(64, 48))}};
  doc.pages.push_back(doc.pages[0]);
  // One picture is placed three times over two pages; the file must still hold a single DCT
  // stream, counted by occurrences of the filter name.
  doc.pages[0].images = {{10, 10, 40, 30, 0}, {60, 10, 20, 15, 0}};
  doc.pages[1].images = {{10, 10, 40, 30, 0}};
  auto pdf = render_report_pdf(doc);
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  std::size_t images = 0;
  for (auto at = pdf->find("/DCTDecode"); at != std::string::npos; at = pdf->find("/DCTDecode", at + 1)) ++images;
  EXPECT_EQ(images, 1u);
}

// JPEG allows fill bytes (0xFF) before any marker; the writer does not, and once drew a blank box
// for such a file. It is placed as its own DCT data, without them, and so are stray bytes.
TEST(ReportRender, JpegWithFillBytesIsEmbeddedAsItsPicture) {
  const std::string clean = test_images::jpeg_image(32, 24);
  struct Case {
    const char* name;
    int fill;
    int stray;
    const char* fault;  // null: renders
  } cases[] = {{"as it is", 0, 0, nullptr},
               {"one fill byte", 1, 0, nullptr},
               {"two fill bytes", 2, 0, nullptr},
               {"three fill bytes", 3, 0, nullptr},
               {"stray bytes", 0, 3, nullptr}};
  for (const auto& c : cases) {
    const std::string padded = test_images::jpeg_with_padding(clean, c.fill, c.stray);
    // The helper must actually add bytes whenever fill or stray bytes are asked for, or the case
    // would prove nothing.
    EXPECT_EQ(padded.size() > clean.size(), c.fill + c.stray > 0) << c.name;
    auto doc = one_page();
    doc.images = {{ImageFormat::Jpeg, base64_encode(padded)}};
    doc.pages[0].images.push_back({10, 40, 64, 48, 0});
    if (c.fault) {
      EXPECT_EQ(render_error(doc), c.fault) << c.name;
      continue;
    }
    auto pdf = render_report_pdf(doc);
    ASSERT_TRUE(pdf.ok()) << c.name << ": " << pdf.error();
    // The clean file must appear byte for byte in the PDF, which shows the added bytes were left
    // out of the embedded stream.
    EXPECT_NE(pdf->find(clean), std::string::npos) << c.name << ": the DCT data is not in the file";
  }
}

// After the frame header, libjpeg skips every byte up to the next 0xFF before a marker code, and
// takes 0xFF 0x00 for no marker at all; the embedded stream once read that pair as a marker with
// a length and was drawn as a blank box.
TEST(ReportRender, StrayBytesAfterTheFrameAreLeftOutAsLibjpegSkipsThem) {
  // The lambda leaves the encoder settings untouched.
  const std::string clean = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct&) {});
  struct Case {
    const char* name;
    std::string stray;
  } cases[] = {{"a stuffed zero and a length", std::string("\xFF\x00\x00\x3C", 4)},
               {"zeros", std::string(3, '\0')},
               {"stuffed zeros and fill bytes", std::string("\xFF\x00\xFF\xFF\x00\x12\xFF", 7)},
               {"letters", "stray"}};
  for (const auto& c : cases) {
    const std::string jpeg = test_images::jpeg_with_bytes_after_frame(clean, c.stray);
    // Confirms the helper inserted exactly the stray bytes and nothing else.
    ASSERT_EQ(jpeg.size(), clean.size() + c.stray.size()) << c.name;
    auto doc = one_page();
    doc.images = {{ImageFormat::Jpeg, base64_encode(jpeg)}};
    doc.pages[0].images.push_back({10, 40, 50, 40, 0});
    auto pdf = render_report_pdf(doc);
    ASSERT_TRUE(pdf.ok()) << c.name << ": " << pdf.error();
    EXPECT_NE(pdf->find(clean), std::string::npos) << c.name << ": the DCT data is not the clean stream";
  }
}

// Before the frame header too, libjpeg skips what is not a marker (with one warning) and shows the
// whole picture; the header reader once refused such files. Wherever they stand, the picture is
// embedded as its clean stream, and an arithmetic frame after them is still refused as such.
TEST(ReportRender, StrayBytesBeforeTheFrameAreSkippedAsLibjpegSkipsThem) {
  const std::string grey = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct&) {});
  const std::uint8_t inks[4][4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}};
  const std::string cmyk = test_images::cmyk_jpeg(8, 8, inks, /*adobe=*/true);
  // The same picture, with arithmetic coding switched on in the encoder.
  const std::string arithmetic = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct& c) { c.arith_code = TRUE; });
  struct Place {
    const char* name;
    const std::string& jpeg;
    unsigned after;
  } places[] = {{"after SOI", grey, 0xD8}, {"after APP0", grey, 0xE0}, {"between DQT and SOF", grey, 0xDB},
                {"after APP14 of an Adobe CMYK file", cmyk, 0xEE}};
  const std::string strays[] = {std::string("\x00\x12\x34", 3), std::string("\xFF\x00", 2),
                                std::string("\xFF\xFF\xFF\x00\x07", 5)};
  // Four places times three stray sequences make twelve renderings, each expected to embed its
  // original file unchanged.
  for (const auto& place : places)
    for (const auto& stray : strays) {
      const std::string jpeg = test_images::jpeg_with_bytes_after_segment(place.jpeg, place.after, stray);
      ASSERT_EQ(jpeg.size(), place.jpeg.size() + stray.size()) << place.name;
      auto doc = one_page();
      doc.images = {{ImageFormat::Jpeg, base64_encode(jpeg)}};
      doc.pages[0].images.push_back({10, 40, 50, 40, 0});
      auto pdf = render_report_pdf(doc);
      ASSERT_TRUE(pdf.ok()) << place.name << ": " << pdf.error();
      EXPECT_NE(pdf->find(place.jpeg), std::string::npos) << place.name << ": the DCT data is not the clean stream";
    }
  auto doc = one_page();
  // Stray bytes do not hide arithmetic coding: the decoding message still names it.
  doc.images = {{ImageFormat::Jpeg, base64_encode(test_images::jpeg_with_bytes_after_segment(arithmetic, 0xDB, strays[0]))}};
  doc.pages[0].images.push_back({10, 40, 50, 40, 0});
  EXPECT_EQ(render_error(doc), "A report image could not be decoded: arithmetic-coded JPEG data is not supported");
}

// PDF readers need only know Huffman-coded DCT data, and every scan of a progressive file costs
// a pass over the whole picture: such files fail with the decoding message.
TEST(ReportRender, JpegsThatAReaderNeedNotShowAreRefused) {
  const std::string huffman = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct&) {});
  const std::string arithmetic = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct& c) { c.arith_code = TRUE; });
  const std::string arithmetic_progressive = test_images::grey_jpeg(5, 4, [](jpeg_compress_struct& c) {
    c.arith_code = TRUE;
    jpeg_simple_progression(&c);
  });
  // The last refinement scan of a progressive file again and again, with no data of its own.
  std::string empty_scans = test_images::progressive_jpeg(64, 64, 64);
  const std::string empty_scan("\xFF\xDA\x00\x08\x01\x01\x00\x3F\x3F\x00", 10);
  std::string repeated;
  for (int i = 0; i < 3542; ++i) repeated += empty_scan;
  // The repeated scans go just before the last two bytes of the file.
  empty_scans.insert(empty_scans.size() - 2, repeated);
  // Exactly kMaxJpegScans scans render; one more scan, or the thousands of inserted empty scans,
  // give this message.
  const std::string limit = fmt::format("A report image could not be decoded: more than {} scans", kMaxJpegScans);
  const std::string not_huffman = "A report image could not be decoded: arithmetic-coded JPEG data is not supported";
  struct Case {
    const char* name;
    std::string jpeg;
    std::string fault;  // empty: renders
  } cases[] = {
      {"huffman", huffman, ""},
      {"arithmetic", arithmetic, not_huffman},
      {"arithmetic progressive", arithmetic_progressive, not_huffman},
      {"arithmetic conditioning in a huffman file",
       test_images::jpeg_with_bytes_after_frame(huffman, std::string("\xFF\xCC\x00\x04\x00\x10", 6)), not_huffman},
      {"progressive at the scan limit", test_images::progressive_jpeg(16, 16, kMaxJpegScans), ""},
      {"progressive beyond the scan limit", test_images::progressive_jpeg(16, 16, kMaxJpegScans + 1), limit},
      {"thousands of empty scans", empty_scans, limit},
  };
  // Confirms the encoder wrote the byte pairs these cases depend on, so the arithmetic cases are
  // what their names say.
  ASSERT_NE(arithmetic.find("\xFF\xC9"), std::string::npos);
  ASSERT_NE(arithmetic_progressive.find("\xFF\xCA"), std::string::npos);
  for (const auto& c : cases) {
    auto doc = one_page();
    doc.images = {{ImageFormat::Jpeg, base64_encode(c.jpeg)}};
    doc.pages[0].images.push_back({10, 40, 50, 40, 0});
    if (c.fault.empty()) EXPECT_TRUE(renders(doc)) << c.name;
    else EXPECT_EQ(render_error(doc), c.fault) << c.name;
  }
}

TEST(PdfWriter, AJpegThatIsNotInTheFileFailsRatherThanShowingBlank) {
  auto doc = one_page();
  auto pdf = render_report_pdf(doc);
  ASSERT_TRUE(pdf.ok());
  const std::string jpeg = test_images::jpeg_image(8, 8);
  // finish_pdf receives a JPEG whose bytes are not in the rendered file and must refuse it; with
  // no pictures listed, the same file finishes.
  auto finished = finish_pdf(*pdf, {DctPicture{jpeg, false}});
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "a JPEG picture was not embedded as its DCT data");
  EXPECT_TRUE(finish_pdf(*pdf, {}).ok());
}

// Adobe's CMYK and YCCK files store inverted inks: the file says so, or a red picture prints
// nearly black. A CMYK file without the marker is read as it stands.
TEST(ReportRender, InvertedCmykPicturesCarryADecodeArray) {
  const std::uint8_t inks[4][4] = {{0, 255, 255, 0}, {255, 0, 255, 0}, {255, 255, 0, 0}, {0, 0, 0, 128}};
  struct Case {
    const char* name;
    bool adobe;
    bool ycck;
    const char* decode;  // unparsed /Decode, or empty
  } cases[] = {{"Adobe CMYK", true, false, "[ 1 0 1 0 1 0 1 0 ]"},
               {"Adobe YCCK", true, true, "[ 1 0 1 0 1 0 1 0 ]"},
               {"CMYK without the marker", false, false, ""},
               {"RGB", false, false, nullptr}};
  for (const auto& c : cases) {
    // A null decode selects a plain RGB JPEG; otherwise a CMYK file is built with the case's
    // marker and YCCK choice.
    const std::string jpeg = c.decode ? test_images::cmyk_jpeg(16, 16, inks, c.adobe, c.ycck) : test_images::jpeg_image(16, 16);
    auto doc = one_page();
    doc.images = {{ImageFormat::Jpeg, base64_encode(jpeg)}};
    doc.pages[0].images.push_back({10, 40, 40, 40, 0});
    auto pdf = render_report_pdf(doc);
    ASSERT_TRUE(pdf.ok()) << c.name << ": " << pdf.error();
    QPDF q;
    q.processMemoryFile("report", pdf->data(), pdf->size());
    int images = 0;
    // Every image stream in the file is checked, and exactly one must exist.
    for (auto& object : q.getAllObjects()) {
      if (!object.isStream() || !object.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
      ++images;
      auto dict = object.getDict();
      EXPECT_EQ(dict.getKey("/ColorSpace").unparse(), c.decode ? "/DeviceCMYK" : "/DeviceRGB") << c.name;
      // An absent /Decode key compares as the empty string, which is what the CMYK case without
      // the marker expects.
      EXPECT_EQ(dict.hasKey("/Decode") ? dict.getKey("/Decode").unparse() : "", c.decode ? c.decode : "") << c.name;
    }
    EXPECT_EQ(images, 1) << c.name;
  }
}

TEST(ReportRender, APngChunkClaimingMoreThanFollowsIsRefusedBeforeDecoding) {
  // Signature, IHDR of 1 x 1, and the head of a text chunk of 2^31 - 1 bytes: 41 bytes.
  std::string png = test_images::png_image(1, 1, 0).substr(0, 33) + std::string("\x7f\xff\xff\xff", 4) + "tEXt";
  ASSERT_EQ(png.size(), 41u);
  auto doc = one_page();
  doc.images = {{ImageFormat::Png, base64_encode(png)}};
  EXPECT_EQ(render_error(doc), "A report image could not be decoded: the PNG chunk tEXt claims 2147483647 bytes, but 0 follow");
}

TEST(Geometry, GreyLevelsAndPoints) {
  EXPECT_EQ(grey_level(0), 0);
  EXPECT_EQ(grey_level(1), 255);
  // Levels are clamped to 0 to 255: -3 gives 0, 7 gives 255, 0.5 gives 128 and 1/255 gives 1.
  EXPECT_EQ(grey_level(0.5f), 128);
  EXPECT_EQ(grey_level(-3), 0);
  EXPECT_EQ(grey_level(7), 255);
  EXPECT_EQ(grey_level(1.0f / 255), 1);
  // The points-per-millimetre factor is computed in double and rounded once to float.
  EXPECT_EQ(kPointsPerMm, static_cast<float>(72.0 / 25.4));
  EXPECT_EQ(mm_to_pt(210), 210.0f * 2.8346457f);
}

TEST(PdfWriter, RefusesABrokenFontAndABadPageSize) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  // A zero-length font is refused, while the embedded one loads.
  EXPECT_FALSE(PdfFont::from_bytes(junk, 0).ok());
  EXPECT_TRUE(embedded_font().ok());
  EXPECT_FALSE(PdfDocument::create(0, 10).ok());
  EXPECT_FALSE(PdfDocument::create(10, std::nan("")).ok());
  EXPECT_FALSE(finish_pdf("not a pdf").ok());
}

// The font's missing glyph is empty: each character without a glyph gets a box of two closed
// subpaths (its outer and inner edge), all of a line in one fill after the text.
TEST(ReportRender, CharactersWithoutAGlyphAreBoxed) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    int boxes;
  } cases[] = {{"Протокол", 0},
               {"A\0B"s, 1},
               {"A中B", 1},
               {"\0中\0 x"s, 3},
               {"\x01", 1},
               // Noncharacters are valid text that cairo refuses; each is one box.
               {"A\uFFFEB\uFFFF", 2},
               {"\uFDD0 \uFDEF", 2},
               {"x\U0001FFFE\U0010FFFFy", 2}};
  for (const auto& c : cases) {
    auto doc = one_page();
    doc.pages[0].texts = {text(10, 20, 12, c.text)};
    // Rules are removed so that the boxes are the only drawing after the text.
    doc.pages[0].rules.clear();
    auto pdf = render_report_pdf(doc);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    QPDF q;
    q.processMemoryFile("report", pdf->data(), pdf->size());
    auto page = q.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    auto data = page.getKey("/Contents").getStreamData(qpdf_dl_generalized);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
    int closed = 0, fills = 0;
    bool after_text = false;
    for (std::string line; std::getline(in, line);) {
      // Lines count only from the first ET on, because the boxes are filled after the text.
      after_text = after_text || line == "ET";
      if (!after_text) continue;
      // In PDF content a line ending in h closes a subpath, and f fills.
      closed += line.ends_with(" h");
      fills += line.ends_with(" f") || line == "f";
    }
    // Each box has two closed subpaths, and the whole line has one fill, or none when nothing is
    // boxed.
    EXPECT_EQ(closed, 2 * c.boxes) << c.text;
    EXPECT_EQ(fills, c.boxes > 0 ? 1 : 0) << c.text;
  }
}

TEST(ReportRender, ParallelRenderingsGiveTheSameBytes) {
  auto doc = one_page();
  // Pictures of both formats and a grey text with symbols exercise every drawing path at once.
  doc.images = {png_picture(), {ImageFormat::Jpeg, base64_encode(test_images::jpeg_image(32, 24))}};
  doc.pages[0].images = {{10, 40, 50, 40, 0}, {70, 40, 50, 40, 1}};
  doc.pages[0].texts.push_back(text(10, 100, 20, "Ёлка № 7 × 3 € °", 0.25f));
  const auto reference = render_report_pdf(doc);
  ASSERT_TRUE(reference.ok()) << reference.error();
  // Six threads render the same document at once; each writes only its own slot, storing an error
  // as its message.
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (auto& out : results)
    threads.emplace_back([&doc, &out] {
      auto r = render_report_pdf(doc);
      out = r.ok() ? *r : r.error();
    });
  for (auto& t : threads) t.join();
  // Each result must match the single-threaded reference byte for byte.
  for (const auto& r : results) EXPECT_TRUE(r == *reference);
}
