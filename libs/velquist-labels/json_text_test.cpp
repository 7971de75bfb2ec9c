/*
 * Checks the written text against exact expectations: a table of numbers, escaping, and both
 * writer layouts. Numbers also read back through TextInput and through strtod to the same bits,
 * and TextInput is tested on values at the edges of the double range.
 */
#include "velquist-labels/json_text.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "velquist-labels/json_input.h"

namespace korvane::velquist {
namespace {

TEST(NumberText, FollowsTheTextConventions) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {600, "600.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {12.25, "12.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {604800, "604800.0"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e-300, "-1e-300"},
  };
  // The expected text is streamed into the failure so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(QuotedText, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  // The NUL is appended separately because a string literal would end at it; ж checks that UTF-8
  // bytes pass through.
  append_quoted(out, std::string("a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f", 15) + "ж" + std::string(1, '\0'));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7fж\\u0000\"");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  for (auto layout : {JsonWriter::Layout::Compact, JsonWriter::Layout::Indented}) {
    JsonWriter w(layout);
    w.begin_object();
    w.key("a");
    w.integer(1);
    w.key("b");
    w.begin_array();
    w.end_array();
    w.key("c");
    w.begin_array();
    w.begin_object();
    w.key("d");
    w.null();
    w.end_object();
    w.boolean(true);
    w.end_array();
    w.end_object();
    if (layout == JsonWriter::Layout::Compact)
      EXPECT_EQ(w.text(), R"({"a":1,"b":[],"c":[{"d":null},true]})");
    else
      EXPECT_EQ(w.text(), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    {\n      \"d\": null\n    },\n    true\n  ]\n}");
  }
}

// finish makes any text after the number a failure, so the whole written text must be exactly one
// number.
double read_back(const std::string& text) {
  TextInput in(text);
  const double d = in.f64();
  in.finish();
  return d;
}

// Any finite double, written and read back, keeps every bit; the text also reads back the same
// through the C library's parser, which shares no code with ours.
TEST(NumberText, TenThousandRandomDoublesReadBackBitIdentical) {
  // A fixed seed keeps the run repeatable.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  while (checked < 10000) {
    // Raw random bits cover negatives, subnormals and the whole exponent range; infinities and NaN
    // are skipped since they are written as "null".
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = number_text(d);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(d)) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d))
        << text;
    ++checked;
  }
}

TEST(TextInput, NumbersAtTheEdgesOfTheDoubleRange) {
  // A value too small to represent rounds to zero rather than failing, and keeps its sign.
  EXPECT_EQ(read_back("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(read_back("-1e-400")));
  EXPECT_EQ(read_back("4.9406564584124654e-324"), 5e-324);
  // 2^64, one past the largest u64, still reads as a double.
  EXPECT_EQ(read_back("18446744073709551616"), 18446744073709551616.0);
  EXPECT_EQ(read_back("-9223372036854775808"), -9223372036854775808.0);
  EXPECT_EQ(read_back("30"), 30.0);
  try {
    // A value too large fails instead, naming its position.
    read_back("1e400");
    FAIL() << "accepted 1e400";
  } catch (const ReadFailure& f) {
    EXPECT_EQ(f.message, "number out of range at line 1 column 5");
  }
}

}  // namespace
}  // namespace korvane::velquist
