/*
 * Checks the JSON helpers through their visible results: the kind names `describe` gives, the
 * exact error texts of the typed readers, and what `parse_strict` refuses and keeps. It also
 * checks the shortest float text, dumping a string that is not valid UTF-8, and whether
 * `is_one_value` accepts a text. Values come from the lenient `Json::parse` unless a test is about
 * the strict parser.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

using namespace korvane::base::json;

TEST(JsonDescribe, NamesEveryKind) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"1", "integer `1`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"\"1\"", "string \"1\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // Integer and floating point are told apart by the written form, so "1.0" stays a float. The
  // streamed JSON text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(describe(Json::parse(c.json)), c.text) << c.json;
}

TEST(JsonReaders, UnsignedAcceptsWholeNumbersOnly) {
  EXPECT_EQ(*read_u64(Json::parse("0")), 0u);
  // The largest u64 is read back exactly.
  EXPECT_EQ(*read_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
  // A negative integer has the right kind but is out of range, so it reads "invalid value". Every
  // float, even a whole one like "1.0", reads "invalid type".
  EXPECT_EQ(read_u64(Json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(Json::parse("1.5")).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_u64(Json::parse("1.0")).error(), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read_u64(Json::parse("\"1\"")).error(), "invalid type: string \"1\", expected u64");
  EXPECT_EQ(read_u64(Json::parse("null")).error(), "invalid type: null, expected u64");
  // One past the largest u64 parses as a float and is refused as one.
  EXPECT_FALSE(read_u64(Json::parse("18446744073709551616")).ok());
}

TEST(JsonReaders, OptionalStringTakesNull) {
  // A null gives an ok result that holds an empty optional, hence `->has_value()`.
  EXPECT_FALSE(read_optional_string(Json(nullptr))->has_value());
  EXPECT_EQ(**read_optional_string(Json("x")), "x");
  EXPECT_EQ(read_optional_string(Json(1)).error(), "invalid type: integer `1`, expected a string");
}

TEST(JsonStrict, RefusesWhatALenientReaderWouldTake) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"\xEF\xBB\xBF{}", false},          // byte-order mark
      {R"({"a":1,"a":2})", false},        // duplicate key
      {R"({"a":{"a":1},"b":{"a":2}})", true},  // same key in different objects
      {R"({"a":1} x)", false},            // trailing text
      {"{\"a\":\"\xC3\x28\"}", false},    // invalid UTF-8
      {"", false},
  };
  // Only acceptance is compared here, not the parsed value.
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).ok(), c.ok) << c.text;
}

TEST(JsonStrict, NestingLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 levels pass and 128 are refused, so the limit lies between them.
  EXPECT_TRUE(parse_strict(nested(127)).ok());
  EXPECT_FALSE(parse_strict(nested(128)).ok());
}

TEST(JsonStrict, KeepsMemberOrder) {
  auto doc = parse_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(doc.ok());
  // The members dump in the order they were written, not sorted by key.
  EXPECT_EQ(dump(*doc), R"({"z":1,"a":2})");
}

TEST(JsonFloat, ShortestText) {
  EXPECT_EQ(shortest_float_text(0.1f), "0.1");
  EXPECT_EQ(shortest_float_text(25.0f), "25");
  EXPECT_EQ(dump(Json(float_for_json(0.1f))), "0.1");
  EXPECT_EQ(dump(Json(float_for_json(219.7f))), "219.7");
}

TEST(JsonDump, InvalidUtf8DoesNotThrow) {
  Json j = std::string("\xFF");
  EXPECT_EQ(dump(j), "\"\xEF\xBF\xBD\"");
}

// Formerly "-0" read as the integer 0 and passed every unsigned reader.
TEST(JsonText, OneValueExactly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":0.00001})", true},
      {" [1e-7] \n", true},
      {"null", true},
      {"", false},
      {"1 2", false},
      {"{", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"\xFF\"", false},
      {"/* c */ 1", false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
  };
  // Nesting 100000 levels deep passes here, so `is_one_value` does not share the strict parser's
  // limit. The substr keeps failure messages short.
  for (const auto& c : cases) EXPECT_EQ(is_one_value(c.text), c.ok) << c.text.substr(0, 20);
}
