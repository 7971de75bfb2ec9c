// Rendered fixtures checked by the real tools: pdfinfo, pdffonts, pdftotext, pdfimages, qpdf and
// pdftoppm pixel probes. The report's first page is left as artefacts/report.png.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <jpeglib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/base64.h"
#include "label_pdf/label_doc.h"
#include "label_pdf/render.h"
#include "report_pdf/geometry.h"
#include "report_pdf/render.h"
#include "report_pdf/report_doc.h"
#include "report_pdf/test_images.h"
#include "tests/pdf/tools.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::pdf_tests;
using json = korvane::base::json::Json;
namespace images = hub::report_pdf::test_images;

namespace {

const fs::path kArtefacts = KORVANE_PDF_ARTEFACTS;
constexpr const char* kReportLine = "Протокол печати № 5 — 210 °C × 3, 12 €";
constexpr const char* kLatinLine = "Layer 0.2 mm, PLA Ёё ÀÉ";
// A U+0000 inside a line: what follows it is drawn too.
using namespace std::string_literals;
const std::string kNulLine = "Слой 3\0после нуля"s;
const std::string kNulLabel = "PETG\0 катушка 17"s;
// Noncharacters are valid text without a glyph: drawn as boxes, the line goes on after them.
const std::string kNoncharacterLine = "Паз\uFFFEпосле\uFDD0ещё\U0010FFFFконец";
const std::string kNoncharacterLabel = "ABS\uFDEFцвет\U0001FFFFкрасный";

// Millimetres to pixels of a 72 dpi raster (one pixel per point).
int px(float mm) { return static_cast<int>(hub::report_pdf::mm_to_pt(mm)); }

json text(float x, float baseline, float size, const std::string& s, float gray) {
  return {{"x", x}, {"baseline", baseline}, {"sizePt", size}, {"text", s}, {"gray", gray}};
}
json rule(float x1, float y1, float x2, float y2, float width, float gray) {
  return {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"widthMm", width}, {"gray", gray}};
}
json place(float x, float y, float w, float h, int ref) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"ref", ref}}; }

// Two A4 pages: a grey picture placed three times, a JPEG placed twice, a black picture under a
// white rule under black text (the stacking probe), a grey rule, Cyrillic and Latin text.
json report_fixture() {
  json page1 = {
      {"texts",
       {text(10, 20, 12, kReportLine, 0), text(10, 27, 10, kLatinLine, 0), text(120, 155, 40, "ЖЖЖ", 0)}},
      {"rules", {rule(10, 35, 200, 35, 5, 0.5f), rule(100, 150, 180, 150, 5, 1)}},
      {"images", {place(10, 50, 80, 60, 0), place(100, 50, 80, 60, 0), place(10, 120, 80, 60, 1), place(110, 130, 60, 40, 2)}},
  };
  json page2 = {
      {"texts", {text(10, 20, 12, "Страница 2", 0.5f), text(10, 40, 12, kNulLine, 0), text(60, 60, 12, kNoncharacterLine, 0)}},
      {"rules", json::array()},
      {"images", {place(10, 50, 40, 30, 0), place(10, 100, 40, 30, 1)}},
  };
  return {
      {"pageWidthMm", 210},
      {"pageHeightMm", 297},
      {"pages", {page1, page2}},
      {"images",
       {{{"format", "png"}, {"base64", base::base64_encode(images::png_image(40, 30, 128))}},
        {{"format", "jpeg"}, {"base64", base::base64_encode(images::jpeg_image(64, 48))}},
        {{"format", "png"}, {"base64", base::base64_encode(images::png_image(20, 20, 0))}}}},
  };
}

// Page 1: two overlapping rectangles and a text line. Page 2: 40,000 rectangles of 0.45 mm on a
// 0.4 mm grid, each overlapping its neighbours, which must fill their 80 mm square without a gap.
json label_fixture() {
  json page1 = {{"rects", {{{"x", 10}, {"y", 10}, {"w", 20}, {"h", 10}}, {{"x", 25}, {"y", 15}, {"w", 20}, {"h", 10}}}},
                {"texts",
                 {{{"x", 10}, {"baseline", 45}, {"sizePt", 10}, {"text", "PLA 1,75 мм Ёж"}},
                  {{"x", 10}, {"baseline", 60}, {"sizePt", 10}, {"text", kNulLabel}},
                  {{"x", 10}, {"baseline", 75}, {"sizePt", 10}, {"text", kNoncharacterLabel}}}}};
  json grid = json::array();
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 200; ++col) grid.push_back(json::array({10 + col * 0.4f, 10 + row * 0.4f, 0.45f, 0.45f}));
  json page2 = {{"rects", grid}, {"texts", json::array()}};
  return {{"pageWidthMm", 100}, {"pageHeightMm", 100}, {"pages", {page1, page2}}};
}

class PdfTools : public ::testing::Test {
 protected:
  // CTest runs the tests of this suite as parallel processes: each renders into a folder of its
  // own, and only whole files are renamed into artefacts/.
  static void SetUpTestSuite() {
    fs::create_directories(own_folder());
    auto doc = hub::report_pdf::report_doc_from_value(report_fixture());
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto pdf = hub::report_pdf::render_report_pdf(*doc);
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    std::ofstream(report_path(), std::ios::binary) << *pdf;

    auto sheet = hub::label_pdf::label_sheet_doc_from_value(label_fixture());
    ASSERT_TRUE(sheet.ok()) << sheet.error();
    auto labels = hub::label_pdf::render_label_sheet_pdf(*sheet);
    ASSERT_TRUE(labels.ok()) << labels.error();
    std::ofstream(labels_path(), std::ios::binary) << *labels;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(own_folder(), ec);
  }
  static fs::path own_folder() { return kArtefacts / ("run-" + std::to_string(::getpid())); }
  static fs::path report_path() { return own_folder() / "report.pdf"; }
  static fs::path labels_path() { return own_folder() / "labels.pdf"; }

  static Grey raster(const fs::path& pdf, int page, int dpi = 72) {
    auto r = run({"pdftoppm", "-gray", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
                  pdf.string()});
    EXPECT_EQ(r.exit_code, 0);
    return parse_pgm(r.out);
  }
};

std::vector<std::vector<std::string>> table_rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ < 2 || line.empty()) continue;  // the header and its rule
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST_F(PdfTools, PdfinfoSeesVersionMetadataAndPageSize) {
  for (const auto& [path, pages, size] : {std::tuple{report_path(), "2", "595.276 x 841.89 pts (A4)"},
                                          std::tuple{labels_path(), "2", "283.465 x 283.465 pts"}}) {
    auto r = run({"pdfinfo", path.string()});
    ASSERT_EQ(r.exit_code, 0) << path;
    EXPECT_NE(r.out.find("PDF version:     1.7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Metadata Stream: yes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Pages:           ") + pages + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Page size:       ") + size), std::string::npos) << r.out;
    // No document information: no producer, creator, title or dates.
    for (const char* field : {"Producer:", "Creator:", "Title:", "CreationDate:", "ModDate:"})
      EXPECT_EQ(r.out.find(field), std::string::npos) << field;
  }
}

TEST_F(PdfTools, OnlyRobotoMonoSubsetsWithUnicodeMaps) {
  for (const auto& path : {report_path(), labels_path()}) {
    auto r = run({"pdffonts", path.string()});
    ASSERT_EQ(r.exit_code, 0);
    auto rows = table_rows(r.out);
    ASSERT_FALSE(rows.empty()) << r.out;
    for (const auto& row : rows) {
      ASSERT_GE(row.size(), 7u) << r.out;
      EXPECT_TRUE(std::regex_match(row[0], std::regex("[A-Z]{6}\\+RobotoMono-Regular"))) << row[0];
      // emb, sub and uni are the three columns before the object number.
      const std::size_t n = row.size();
      EXPECT_EQ(row[n - 5], "yes") << r.out;
      EXPECT_EQ(row[n - 4], "yes") << r.out;
      EXPECT_EQ(row[n - 3], "yes") << r.out;
    }
  }
}

TEST_F(PdfTools, TextRoundTripsThroughPdftotext) {
  auto r = run({"pdftotext", "-enc", "UTF-8", report_path().string(), "-"});
  ASSERT_EQ(r.exit_code, 0);
  for (const char* s : {kReportLine, kLatinLine, "ЖЖЖ", "Страница 2"}) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  auto l = run({"pdftotext", "-enc", "UTF-8", labels_path().string(), "-"});
  EXPECT_NE(l.out.find("PLA 1,75 мм Ёж"), std::string::npos) << l.out;
}

TEST_F(PdfTools, ACharacterWithoutAGlyphDoesNotEndTheLine) {
  for (const auto& [path, before, after] : {std::tuple{report_path(), "Слой 3", "после нуля"},
                                            std::tuple{labels_path(), "PETG", "катушка 17"},
                                            std::tuple{report_path(), "Паз", "конец"},
                                            std::tuple{labels_path(), "ABS", "красный"}}) {
    auto r = run({"pdftotext", "-enc", "UTF-8", path.string(), "-"});
    ASSERT_EQ(r.exit_code, 0);
    auto start = r.out.find(before);
    ASSERT_NE(start, std::string::npos) << r.out;
    // On the same line, after the character that stands for the one without a glyph.
    auto rest = r.out.find(after, start);
    ASSERT_NE(rest, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n', start), r.out.find('\n', rest)) << r.out;
  }
}

// The font's own missing glyph is empty: a character without a glyph, such as U+0000, is drawn as
// a hollow box in its cell, in reports and label sheets alike.
TEST_F(PdfTools, ACharacterWithoutAGlyphIsDrawnAsABox) {
  constexpr int kDpi = 288;
  constexpr double kAdvance = 1229.0 / 2048;  // of every glyph of the font, in ems
  struct Case {
    fs::path pdf;
    int page;
    float x_mm, baseline_mm, size;
    int index;  // of the character in the line
  } cases[] = {{report_path(), 2, 10, 40, 12, 6},
               {labels_path(), 1, 10, 60, 10, 4},
               {report_path(), 2, 60, 60, 12, 3},
               {report_path(), 2, 60, 60, 12, 9},
               {labels_path(), 1, 10, 75, 10, 3},
               {labels_path(), 1, 10, 75, 10, 8}};
  for (const auto& c : cases) {
    auto page = raster(c.pdf, c.page, kDpi);
    auto pixel = [&](double x_pt, double y_pt) { return page.at(static_cast<int>(x_pt * kDpi / 72), static_cast<int>(y_pt * kDpi / 72)); };
    // Whether some pixel between two points of a straight line is dark.
    auto dark_between = [&](double x1, double y1, double x2, double y2) {
      for (int step = 0; step <= 40; ++step)
        if (pixel(x1 + (x2 - x1) * step / 40, y1 + (y2 - y1) * step / 40) < 128) return true;
      return false;
    };
    const double s = c.size, left = hub::report_pdf::mm_to_pt(c.x_mm) + c.index * kAdvance * s;
    const double right = left + kAdvance * s, baseline = hub::report_pdf::mm_to_pt(c.baseline_mm);
    const double middle_x = (left + right) / 2, middle_y = baseline - 0.35 * s;
    EXPECT_TRUE(dark_between(middle_x, baseline - 0.8 * s, middle_x, baseline - 0.5 * s)) << c.pdf << ": no top edge";
    EXPECT_TRUE(dark_between(middle_x, baseline - 0.2 * s, middle_x, baseline + 0.05 * s)) << c.pdf << ": no bottom edge";
    EXPECT_TRUE(dark_between(left, middle_y, middle_x - 0.1 * s, middle_y)) << c.pdf << ": no left edge";
    EXPECT_TRUE(dark_between(middle_x + 0.1 * s, middle_y, right, middle_y)) << c.pdf << ": no right edge";
    EXPECT_GT(pixel(middle_x, middle_y), 200) << c.pdf << ": not hollow";
  }
}

TEST_F(PdfTools, EachPictureIsOneObjectJpegStaysDctAndInterpolates) {
  auto r = run({"pdfimages", "-list", report_path().string()});
  ASSERT_EQ(r.exit_code, 0);
  auto rows = table_rows(r.out);
  ASSERT_EQ(rows.size(), 6u) << r.out;  // six placements
  std::set<std::string> objects;
  std::set<std::string> jpeg_objects;
  for (const auto& row : rows) {
    // page num type width height color comp bpc enc interp object ID ...
    ASSERT_GE(row.size(), 11u);
    objects.insert(row[10]);
    EXPECT_EQ(row[9], "yes") << "interpolation off: " << r.out;
    if (row[8] == "jpeg") {
      jpeg_objects.insert(row[10]);
      EXPECT_EQ(row[3], "64");
      EXPECT_EQ(row[4], "48");
    }
  }
  EXPECT_EQ(objects.size(), 3u) << r.out;  // three pictures, however often they are placed
  EXPECT_EQ(jpeg_objects.size(), 1u) << r.out;
}

TEST_F(PdfTools, QpdfFindsNoErrors) {
  for (const auto& path : {report_path(), labels_path()}) {
    auto r = run({"qpdf", "--check", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
  }
}

TEST_F(PdfTools, GreyLevelsAndStackingOrder) {
  auto page = raster(report_path(), 1);
  ASSERT_GE(page.width, 595);  // A4 at one pixel per point, rounded up
  // The 0.5 grey rule and the 128 grey picture.
  EXPECT_EQ(page.at(px(100), px(35)), 128);
  EXPECT_EQ(page.at(px(50), px(80)), 128);
  // The white rule lies over the black picture, the black text over the white rule.
  EXPECT_EQ(page.at(px(115), px(140)), 0);   // picture, away from the rule
  EXPECT_EQ(page.at(px(165), px(150)), 255);  // rule over picture, away from the text
  int text_on_rule = 0;
  for (int y = px(148.5f); y <= px(151.5f); ++y)
    for (int x = px(120); x <= px(145); ++x) text_on_rule += page.at(x, y) == 0;
  EXPECT_GT(text_on_rule, 20);
  // Blank paper elsewhere.
  EXPECT_EQ(page.at(px(200), px(280)), 255);

  // The picture as a person sees it.
  auto png = run({"pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", report_path().string(),
                  (own_folder() / "report").string()});
  EXPECT_EQ(png.exit_code, 0);
  fs::copy_file(report_path(), own_folder() / "report-copy.pdf");
  fs::rename(own_folder() / "report.png", kArtefacts / "report.png");
  fs::rename(own_folder() / "report-copy.pdf", kArtefacts / "report.pdf");
  EXPECT_TRUE(fs::exists(kArtefacts / "report.png"));
}

TEST_F(PdfTools, OverlappingLabelRectanglesAreBlackOverTheirUnion) {
  auto page = raster(labels_path(), 1);
  // Both rectangles, their overlap, and the parts of each outside the other.
  for (auto [x, y] : {std::pair{15.f, 12.f}, std::pair{27.5f, 17.5f}, std::pair{40.f, 22.f}, std::pair{27.5f, 12.f},
                      std::pair{27.5f, 22.f}})
    EXPECT_EQ(page.at(px(x), px(y)), 0) << x << "," << y;
  EXPECT_EQ(page.at(px(15), px(22)), 255);  // outside both
  EXPECT_EQ(page.at(px(40), px(12)), 255);

  auto grid = raster(labels_path(), 2);
  int holes = 0;
  for (int y = px(10) + 2; y <= px(90) - 2; ++y)
    for (int x = px(10) + 2; x <= px(90) - 2; ++x) holes += grid.at(x, y) != 0;
  EXPECT_EQ(holes, 0);
}

TEST_F(PdfTools, ALabelPageIsOneFilledPath) {
  auto pages = run({"qpdf", "--json", "--json-key=pages", labels_path().string()});
  ASSERT_EQ(pages.exit_code, 0);
  auto j = json::parse(pages.out);
  ASSERT_EQ(j["pages"].size(), 2u);
  for (const auto& page : j["pages"]) {
    std::string ref = page["contents"][0].get<std::string>();  // "N 0 R"
    auto stream = run({"qpdf", labels_path().string(), "--show-object=" + ref.substr(0, ref.find(' ')), "--filtered-stream-data"});
    ASSERT_EQ(stream.exit_code, 0);
    // The rectangles come before the text, whose boxes for characters without a glyph are
    // fills of their own.
    std::size_t fills = 0;
    bool text = false;
    std::istringstream in(stream.out);
    for (std::string line; std::getline(in, line);) {
      text = text || line == "BT";
      if (!text && (line == "f" || line.ends_with(" f") || line == "f*" || line.ends_with(" f*"))) ++fills;
      EXPECT_FALSE(line.ends_with(" f*")) << "even-odd fill";
    }
    EXPECT_EQ(fills, 1u);
  }
}

namespace {

// The inks of a CMYK JPEG as libjpeg decodes them (0 is no ink): Adobe files store them inverted.
std::string decoded_inks(const std::string& jpeg, int* width, int* height) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  std::string inks(static_cast<std::size_t>(*width) * *height * 4, '\0');
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(inks.data() + static_cast<std::size_t>(cinfo.output_scanline) * *width * 4);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  const bool inverted = cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (inverted)
    for (char& c : inks) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return inks;
}

// A one-page PDF of `size` points square whose page is the given inks, uncompressed DeviceCMYK.
std::string cmyk_reference_pdf(const std::string& size, int width, int height, const std::string& inks) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {0} {0}] /Resources << /XObject << /I 4 0 R >> >> "
                  "/Contents 5 0 R >>",
                  size),
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceCMYK "
                  "/BitsPerComponent 8 /Length {} >>\nstream\n{}\nendstream",
                  width, height, inks.size(), inks),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", fmt::format("q {0} 0 0 {0} 0 0 cm /I Do Q", size).size(),
                  fmt::format("q {0} 0 0 {0} 0 0 cm /I Do Q", size)),
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

Rgb colour_raster(const fs::path& pdf) {
  auto r = run({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << pdf;
  return parse_ppm(r.out);
}

}  // namespace

// Each quadrant of a CMYK picture, as the viewer shows it, against the same decoded inks drawn
// plainly: an inverted reading shows red as near black and white as black.
TEST_F(PdfTools, CmykPicturesShowTheirInks) {
  const std::uint8_t inks[4][4] = {{0, 255, 255, 0}, {0, 0, 0, 0}, {255, 255, 0, 0}, {0, 0, 0, 128}};
  struct Case {
    const char* name;
    bool adobe;
    bool ycck;
  } cases[] = {{"Adobe CMYK", true, false}, {"Adobe YCCK", true, true}, {"CMYK without the marker", false, false}};
  for (const auto& c : cases) {
    const std::string jpeg = images::cmyk_jpeg(64, 64, inks, c.adobe, c.ycck);
    json doc = {{"pageWidthMm", 40},
                {"pageHeightMm", 40},
                {"pages", {{{"texts", json::array()}, {"rules", json::array()}, {"images", {place(0, 0, 40, 40, 0)}}}}},
                {"images", {{{"format", "jpeg"}, {"base64", base::base64_encode(jpeg)}}}}};
    auto read = hub::report_pdf::report_doc_from_value(doc);
    ASSERT_TRUE(read.ok()) << read.error();
    auto pdf = hub::report_pdf::render_report_pdf(*read);
    ASSERT_TRUE(pdf.ok()) << c.name << ": " << pdf.error();
    const auto report = own_folder() / "cmyk.pdf";
    std::ofstream(report, std::ios::binary) << *pdf;

    int w = 0, h = 0;
    const std::string source = decoded_inks(jpeg, &w, &h);
    const auto reference = own_folder() / "cmyk-reference.pdf";
    std::ofstream(reference, std::ios::binary) << cmyk_reference_pdf(fmt::format("{}", hub::report_pdf::mm_to_pt(40)), w, h, source);

    auto shown = colour_raster(report);
    auto expected = colour_raster(reference);
    ASSERT_EQ(shown.width, expected.width) << c.name;
    ASSERT_EQ(shown.height, expected.height) << c.name;
    for (auto [fx, fy] : {std::pair{0.25, 0.25}, std::pair{0.75, 0.25}, std::pair{0.25, 0.75}, std::pair{0.75, 0.75}}) {
      const int x = static_cast<int>(shown.width * fx), y = static_cast<int>(shown.height * fy);
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(shown.at(x, y, channel), expected.at(x, y, channel), 12)
            << c.name << " at " << fx << "," << fy << " channel " << channel;
    }
    // The red quadrant is red.
    const int x = shown.width / 4, y = shown.height / 4;
    EXPECT_GT(shown.at(x, y, 0), 200) << c.name;
    EXPECT_LT(shown.at(x, y, 1), 100) << c.name;
  }
}

// A JPEG with fill bytes before its markers, or stray bytes after its frame header, shows the
// same picture as the file without them.
TEST_F(PdfTools, PaddedJpegShowsItsPicture) {
  const std::string clean = images::jpeg_image(64, 48, 90, 60);
  auto render = [&](const std::string& jpeg, const char* name) {
    json doc = {{"pageWidthMm", 60},
                {"pageHeightMm", 50},
                {"pages", {{{"texts", json::array()}, {"rules", json::array()}, {"images", {place(5, 5, 50, 40, 0)}}}}},
                {"images", {{{"format", "jpeg"}, {"base64", base::base64_encode(jpeg)}}}}};
    auto read = hub::report_pdf::report_doc_from_value(doc);
    EXPECT_TRUE(read.ok());
    auto pdf = hub::report_pdf::render_report_pdf(*read);
    if (!pdf.ok()) {
      ADD_FAILURE() << name << ": " << pdf.error();
      return Grey{};
    }
    const auto path = own_folder() / name;
    std::ofstream(path, std::ios::binary) << *pdf;
    return raster(path, 1);
  };
  auto expected = render(clean, "clean.pdf");
  // The picture is there: mid-grey, not the black of an empty box.
  EXPECT_GT(expected.at(px(30), px(25)), 60);
  for (int fill : {1, 2, 3}) {
    auto shown = render(images::jpeg_with_padding(clean, fill), "padded.pdf");
    EXPECT_EQ(shown.pixels, expected.pixels) << fill << " fill bytes";
  }
  for (const std::string& stray : {"\xFF\x00\x00\x3C"s, "\xFF\x00\xFF\xFF\x00\x12"s, "\x00\x00"s}) {
    auto shown = render(images::jpeg_with_bytes_after_frame(clean, stray), "stray.pdf");
    EXPECT_EQ(shown.pixels, expected.pixels) << stray.size() << " stray bytes";
  }
}
