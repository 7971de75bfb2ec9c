/*
 * Checks that read_report_json gives, value for value and type for type, what nlohmann's own
 * non-throwing parse gives. It covers hand-written reports, inputs that are not JSON, NUL bytes,
 * recorded printer reports and one very large report. Each test takes nlohmann's result as the
 * expected value and compares with same, which is stricter than nlohmann's ==.
 */
#include "korvane-bambu/report_json.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::bambu {
namespace {

using nlohmann::json;

// Equal values of equal types all the way down: nlohmann's == counts 1u and 1 and 1.0 as equal,
// but its readers tell them apart.
bool same(const json& a, const json& b) {
  // The type is checked first, so an unsigned 1, a signed 1 and a float 1.0 differ even though ==
  // would accept them.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are walked in step; nlohmann's default object keeps keys sorted, so equal objects
    // line up key by key.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // dump writes 0.0 as "0.0" and -0.0 as "-0.0", while == counts the two equal.
  if (a.is_number_float()) return a.dump() == b.dump();  // keeps -0.0 apart from 0.0
  return a == b;
}

// nested(3) is "[[[]]]"; nested(1500) nests empty arrays 1500 deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReportJson, ReadsAsNlohmannDoes) {
  const std::string cases[] = {
      R"({"print":{"bed_temper":55.3,"command":"push_status","layer_num":12,"mc_percent":22,"sequence_id":"12"}})",
      R"({"print":{"nozzle_temper":-3,"bed_temper":0,"chamber_temper":1e2,"x":-0.0,"y":1E-400}})",
      R"({"print":{"hms":[{"attr":1,"code":2},{"attr":18446744073709551615,"code":-9223372036854775808}]}})",
      R"({"print":{"a":1,"a":"twice"},"print":{"b":[true,false,null]}})",
      R"({"print":{"subtask_name":"\u00e9t\u00e9 \ud83d\ude00 \/ \"q\" \n","gcode_state":""}})",
      R"(  [1, 2.5, "x", {}, []]  )",
      R"("text")",
      "17",
      "null",
      // simdjson refuses these; nlohmann reads them, and its value stands.
      R"({"print":{"mc_remaining_time":18446744073709551616,"layer_num":-9223372036854775809}})",
      R"({"print":{"nozzle_temper":123456789012345678901234567890}})",
      "\xEF\xBB\xBF{\"print\":{}}",
      nested(1500),
  };
  for (const auto& text : cases) {
    // The non-throwing parse marks text that nlohmann rejects with is_discarded instead of
    // throwing.
    const json expected = json::parse(text, nullptr, false);
    // Every case here must be JSON to nlohmann, so a mismatch below is charged to read_report_json
    // and not to the case.
    ASSERT_FALSE(expected.is_discarded()) << text.substr(0, 80);
    EXPECT_TRUE(same(read_report_json(text), expected)) << text.substr(0, 80);
  }
}

TEST(ReportJson, WhatIsNotJsonIsDiscarded) {
  // Empty and blank input, an unclosed object, trailing text, a trailing comma, a leading zero, a
  // number beyond double's range, a lone surrogate escape, a byte that is not UTF-8, an unescaped
  // control character, and NaN.
  const std::string cases[] = {"", "  ", "{", R"({"print":{}} x)", "[1,]", "01", "1e400", R"("\ud800")",
                               "\"\xff\"", "{\"a\":\"\x01\"}", "NaN"};
  for (const auto& text : cases) EXPECT_TRUE(read_report_json(text).is_discarded()) << text;
}

TEST(ReportJson, NulBytesReadAsNlohmannReadsThem) {
  // nlohmann ends the input at a NUL outside a string.
  const std::string cases[] = {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0junk", 12),
                               std::string("{\"a\":\"\0\"}", 8), std::string("[1,\0 2]", 7)};
  for (const auto& text : cases) {
    const json expected = json::parse(text, nullptr, false);
    const json read = read_report_json(text);
    // The discarded flags must agree first; values are compared only when nlohmann reads one.
    EXPECT_EQ(read.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
      EXPECT_TRUE(same(read, expected));
    }
  }
}

TEST(ReportJson, TheRecordedReportsReadAsNlohmannDoes) {
  for (const char* name : {"pushall_x1c.json", "pushall_p1p_idle.json", "hms_mixed.json", "command_reply.json",
                           "unicode_name.json", "print_not_object.json", "array.json"}) {
    // Binary mode keeps the recorded bytes unchanged, so both readers see the same input.
    std::ifstream file(base::testing::source_dir() / "libs/korvane-bambu/report_state_fuzz_corpus" / name,
                       std::ios::binary);
    ASSERT_TRUE(file) << name;
    std::stringstream bytes;
    bytes << file.rdbuf();
    // Whatever nlohmann makes of each file is the expected value; it is not asserted to be JSON
    // here.
    const json expected = json::parse(bytes.str(), nullptr, false);
    EXPECT_TRUE(same(read_report_json(bytes.str()), expected)) << name;
  }
}

TEST(ReportJson, ALargeReportReadsWithAParserOfItsOwn) {
  // The gcode_file string alone is 200 KiB, 204800 bytes of 'g'.
  std::string text = R"({"print":{"gcode_file":")" + std::string(200 * 1024, 'g') + R"(","layer_num":3}})";
  const json read = read_report_json(text);
  // json::parse throws on bad text, so the large payload must be valid for the comparison to run;
  // the second call checks that reading it leaves later small reads correct.
  EXPECT_TRUE(same(read, json::parse(text)));
  // And the small ones after it still read.
  EXPECT_TRUE(same(read_report_json(R"({"print":{"layer_num":4}})"), json::parse(R"({"print":{"layer_num":4}})")));
}

}  // namespace
}  // namespace korvane::bambu
