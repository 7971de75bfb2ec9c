/*
 * Fixes the reader's behaviour down to its exact fault texts. It covers the object and positional
 * array forms of a record, field reading across every record type, the order in which faults
 * surface, the range of image refs, the spellings of the image format, float conversion and
 * character counting. The table-driven tests loop over their cases and attach the input text to
 * each failed expectation, so a failing case names itself.
 */
#include "report_pdf/report_doc.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>


using namespace korvane::hub::report_pdf;

namespace {

Json parse(const char* text) { return Json::parse(text); }

constexpr const char* kEmptyReport = R"({"pageWidthMm":210,"pageHeightMm":297,"pages":[],"images":[]})";

}  // namespace

TEST(ReportDocReader, ObjectAndArrayFormsReadTheSameDocument) {
  // The third spelling shuffles the keys and writes the numbers as 297.0 and 2.1e2, showing that
  // neither key order nor number spelling changes the result.
  for (const char* text : {kEmptyReport, R"([210, 297, [], []])", R"({"images":[],"pages":[],"pageHeightMm":297.0,"pageWidthMm":2.1e2})"}) {
    auto doc = report_doc_from_value(parse(text));
    // ASSERT_TRUE returns from the whole test, so a failing spelling also skips the ones after it.
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error();
    EXPECT_EQ(doc->page_width_mm, 210.0f);
    EXPECT_EQ(doc->page_height_mm, 297.0f);
    EXPECT_TRUE(doc->pages.empty());
    EXPECT_TRUE(doc->images.empty());
  }
}

TEST(ReportDocReader, ReadsEveryRecord) {
  auto doc = report_doc_from_value(parse(R"({
    "pageWidthMm": 100, "pageHeightMm": 50,
    "pages": [{"texts": [{"x": 3, "baseline": 4.5, "sizePt": 10, "text": " Ёж №1 ", "gray": 0.5}],
               "rules": [[1, 2, 3, 4, 0.2, 1]],
               "images": [{"x": 1, "y": 2, "w": 3, "h": 4, "ref": 0}],
               "title": {"anything": [1, 2]}}],
    "images": [{"format": "png", "base64": "AAAA"}, {"format": {"jpeg": null}, "base64": ""}]})"));
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->pages.size(), 1u);
  const auto& page = doc->pages[0];
  ASSERT_EQ(page.texts.size(), 1u);
  EXPECT_EQ(page.texts[0].text, " Ёж №1 ");  // taken as it stands
  EXPECT_EQ(page.texts[0].baseline, 4.5f);
  EXPECT_EQ(page.texts[0].gray, 0.5f);
  ASSERT_EQ(page.rules.size(), 1u);
  EXPECT_EQ(page.rules[0].width_mm, 0.2f);
  // The rule came in array form, so y2 is its fourth element.
  EXPECT_EQ(page.rules[0].y2, 4.0f);
  ASSERT_EQ(page.images.size(), 1u);
  EXPECT_EQ(page.images[0].ref, 0u);
  ASSERT_EQ(doc->images.size(), 2u);
  EXPECT_EQ(doc->images[0].format, ImageFormat::Png);
  EXPECT_EQ(doc->images[1].format, ImageFormat::Jpeg);
}

TEST(ReportDocReader, Faults) {
  // When several fields are missing, the first in table order is named (pageWidthMm, although
  // images sorts first), while faults of present keys follow the byte order of their names.
  struct Case {
    const char* json;
    const char* fault;
  } cases[] = {
      {R"({"pageWidthMm":210,"pageHeightMm":297,"pages":[]})", "missing field `images`"},
      {R"({"pages":[]})", "missing field `pageWidthMm`"},
      {R"({"pageWidthMm":"210","pageHeightMm":297,"pages":[],"images":[]})",
       "invalid type: string \"210\", expected f32"},
      {R"([210, 297, []])", "invalid length 3, expected struct ReportDoc with 4 elements"},
      {R"([210, 297, [], [], 5])", "invalid length 5, expected fewer elements in array"},
      {R"([210, 297, [[[], []]], []])", "invalid length 2, expected struct ReportPage with 3 elements"},
      // Present keys are met in the byte order of their names: images before pages.
      {R"({"pageWidthMm":210,"pageHeightMm":297,"pages":"x","images":"y"})",
       "invalid type: string \"y\", expected a sequence"},
      {R"({"pageWidthMm":null,"pageHeightMm":297,"pages":[],"images":[]})", "invalid type: null, expected f32"},
      {R"(5)", "invalid type: integer `5`, expected struct ReportDoc"},
      {R"([210, 297, [{"texts":[{"x":1,"baseline":1,"sizePt":5,"text":7,"gray":0}],"rules":[],"images":[]}], []])",
       "invalid type: integer `7`, expected a string"},
      {R"([210, 297, [{"texts":[[1,1,5,"a"]],"rules":[],"images":[]}], []])",
       "invalid length 4, expected struct ReportText with 5 elements"},
      {R"([210, 297, [{"texts":[],"rules":[[1,2,3,4,5]],"images":[]}], []])",
       "invalid length 5, expected struct ReportRule with 6 elements"},
      {R"([210, 297, [{"texts":[],"rules":[],"images":[[1,2,3,4]]}], []])",
       "invalid length 4, expected struct ImagePlacement with 5 elements"},
      {R"([210, 297, [], [["png"]]])", "invalid length 1, expected struct ReportImage with 2 elements"},
      // The first element that fails fails the whole document.
      {R"([210, 297, [{"texts":[],"rules":[],"images":[]}, 3], []])",
       "invalid type: integer `3`, expected struct ReportPage"},
  };
  for (const auto& c : cases) {
    auto doc = report_doc_from_value(parse(c.json));
    // ASSERT_FALSE ends the test at the first case that reads, since there would be no error to
    // compare.
    ASSERT_FALSE(doc.ok()) << c.json;
    EXPECT_EQ(doc.error(), c.fault) << c.json;
  }
}

TEST(ReportDocReader, Ref) {
  struct Case {
    const char* ref;
    bool ok;
    const char* fault;
  } cases[] = {
      {"0", true, ""},
      {"18446744073709551615", true, ""},
      {"0.0", false, "invalid type: floating point `0.0`, expected u64"},
      {"1e0", false, "invalid type: floating point `1.0`, expected u64"},
      {"-1", false, "invalid value: integer `-1`, expected u64"},
      {"\"0\"", false, "invalid type: string \"0\", expected u64"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"x":1,"y":2,"w":3,"h":4,"ref":)") + c.ref + "}";
    // The placement sits inside array-form page and document wrappers: [210, 297, [[[], [],
    // [placement]]], []].
    auto doc = report_doc_from_value(Json::array({210, 297, Json::array({Json::array({Json::array(), Json::array(), Json::array({parse(text.c_str())})})}), Json::array()}));
    EXPECT_EQ(doc.ok(), c.ok) << c.ref;
    // The message is compared only when both sides fail; an unexpected success or failure is
    // already reported by the check above.
    if (!c.ok && !doc.ok()) {
      EXPECT_EQ(doc.error(), c.fault) << c.ref;
    }
  }
}

TEST(ReportDocReader, ImageFormat) {
  struct Case {
    const char* json;
    bool ok;
    ImageFormat format;
    const char* fault;
  } cases[] = {
      {R"("png")", true, ImageFormat::Png, ""},
      {R"("jpeg")", true, ImageFormat::Jpeg, ""},
      {R"({"jpeg":null})", true, ImageFormat::Jpeg, ""},
      {R"("PNG")", false, {}, "unknown variant `PNG`, expected `png` or `jpeg`"},
      {R"("jpg")", false, {}, "unknown variant `jpg`, expected `png` or `jpeg`"},
      {R"({"gif":null})", false, {}, "unknown variant `gif`, expected `png` or `jpeg`"},
      {R"({})", false, {}, "invalid value: map, expected map with a single key"},
      {R"({"png":null,"jpeg":null})", false, {}, "invalid value: map, expected map with a single key"},
      {R"({"png":1})", false, {}, "invalid type: integer `1`, expected unit variant"},
      {R"(1)", false, {}, "invalid type: integer `1`, expected enum ImageFormat"},
      {R"(null)", false, {}, "invalid type: null, expected enum ImageFormat"},
  };
  for (const auto& c : cases) {
    auto f = read_image_format(parse(c.json));
    // ASSERT_EQ stops the loop from dereferencing a failed result in the success branch.
    ASSERT_EQ(f.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*f, c.format) << c.json;
    } else {
      EXPECT_EQ(f.error(), c.fault) << c.json;
    }
  }
}

TEST(ReportDocReader, Floats) {
  EXPECT_EQ(*read_f32(parse("3")), 3.0f);
  EXPECT_EQ(*read_f32(parse("-3")), -3.0f);
  EXPECT_EQ(*read_f32(parse("0.1")), 0.1f);
  // Values beyond the float range become infinities rather than faults.
  EXPECT_EQ(*read_f32(parse("1e300")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_f32(parse("-1e300")), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::signbit(*read_f32(parse("-0.0"))));
  // 2^64 - 1 has no exact float, so both the read and the literal round to 2^64.
  EXPECT_EQ(*read_f32(parse("18446744073709551615")), 18446744073709551615.0f);
  // Nearest float: above FLT_MAX but below the halfway point still rounds down to it; the halfway
  // point (FLT_MAX + 2^103) rounds to even, which is infinity.
  EXPECT_EQ(to_f32(3.40282350e38), std::numeric_limits<float>::max());
  EXPECT_EQ(to_f32(-3.40282350e38), -std::numeric_limits<float>::max());
  EXPECT_EQ(to_f32(3.4028235677973366e38), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_f32(-3.4028235677973366e38), -std::numeric_limits<float>::infinity());
  // Only JSON numbers read as floats; booleans, strings, arrays, objects and null are all refused.
  for (const char* bad : {"true", "\"1\"", "[]", "{}", "null"}) EXPECT_FALSE(read_f32(parse(bad)).ok()) << bad;
}

TEST(CountCharacters, CountsScalarValues) {
  // Counts are of code points, not bytes: "Ёж" is four bytes and two characters, and the last case
  // is a single four-byte sequence.
  EXPECT_EQ(count_characters(""), 0u);
  EXPECT_EQ(count_characters("abc"), 3u);
  EXPECT_EQ(count_characters("Ёж"), 2u);
  EXPECT_EQ(count_characters("€×№°"), 4u);
  EXPECT_EQ(count_characters("\xF0\x9F\x98\x80"), 1u);
}
