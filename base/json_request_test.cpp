#include "base/json_request.h"

#include <string>

#include <gtest/gtest.h>

using namespace korvane::base::json;

namespace {

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace

TEST(JsonRequest, NestingAtTheLimitIsLeftOutAndNoted) {
  struct Case {
    std::size_t levels;
    bool too_deep;
  };
  for (const Case& c : {Case{1, false}, Case{127, false}, Case{128, true}, Case{50'000, true}, Case{1'000'000, true}}) {
    auto r = read_request(nested(c.levels, "1"));
    ASSERT_FALSE(r.value.is_discarded()) << c.levels;
    EXPECT_EQ(r.too_deep, c.too_deep) << c.levels;
    // What was built is at most 127 deep, so the recursive writer and copies are safe on it.
    Json copy = r.value;
    std::string text = dump(copy);
    EXPECT_EQ(text, c.too_deep ? nested(127) : nested(c.levels, "1")) << c.levels;
  }
}

TEST(JsonRequest, TheRestOfATooDeepRequestStillReads) {
  auto r = read_request(R"({"id":7,"cmd":"x","args":{"a":)" + nested(200'000) + R"(,"b":2},"tail":[1]})");
  ASSERT_TRUE(r.value.is_object());
  EXPECT_TRUE(r.too_deep);
  EXPECT_EQ(r.value["id"], 7);
  EXPECT_EQ(r.value["cmd"], "x");
  // The levels below the limit stay (the request is the first, `a` the third).
  EXPECT_EQ(dump(r.value["args"]), R"({"a":)" + nested(125) + R"(,"b":2})");
  EXPECT_EQ(dump(r.value["tail"]), "[1]");
  EXPECT_EQ(nesting_refusal(), "Request refused: nesting deeper than 127 levels");
}

TEST(JsonRequest, RepeatedMembersReadAsBeforeAndAreNoted) {
  const std::string text = R"({"a":1,"b":{"x":1,"y":[{"k":1,"k":{"z":0}}],"x":2},"a":[3],"a/~":0,"a/~":1})";
  auto r = read_request(text);
  ASSERT_TRUE(r.value.is_object());
  EXPECT_FALSE(r.too_deep);
  // The first place with the last value, as a plain parse gives it.
  EXPECT_EQ(dump(r.value), dump(Json::parse(text)));
  EXPECT_EQ(r.repeated_keys, (std::vector<std::string>{"/b/y/0/k", "/b/x", "/a", "/a~1~0"}));
  EXPECT_EQ(read_request(R"({"a":{"b":1},"c":[1,{"b":2}]})").repeated_keys, std::vector<std::string>{});
}

TEST(JsonRequest, NotOneValueIsDiscarded) {
  for (const char* text : {"", "{", R"({"a":1} x)", "[1,]", "{\"a\":\"\xff\"}", "[1] [2]", "// c\n1"})
    EXPECT_TRUE(read_request(text).value.is_discarded()) << text;
  // The too-deep part of a broken text does not save it.
  EXPECT_TRUE(read_request(nested(300) + "]").value.is_discarded());
  EXPECT_TRUE(read_request(std::string(300, '[')).value.is_discarded());
}

TEST(JsonBounded, ReadsAsAPlainParseUpToTheLimit) {
  const std::string deep = nested(200'000);
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads as Json::parse reads it
  };
  const Case cases[] = {
      {R"({"a":1,"b":[{"c":null}],"a":2})", nullptr},
      {"\xEF\xBB\xBF[1]", nullptr},
      {nested(127), nullptr},
      {nested(128), "nesting deeper than 127 levels"},
      // A deep member followed by another: building that in full would copy the member on the
      // stack when its object grows.
      {R"({"access_token":)" + deep + R"(,"b":1})", "nesting deeper than 127 levels"},
      {"[1,]", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
               "unexpected ']'; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_bounded(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(dump(*r), dump(Json::parse(c.text))) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 40);
    }
  }
}

TEST(JsonRequest, MinusZeroReadsAsTheFloatItNames) {
  struct Case {
    const char* text;
    const char* u64;  // what the unsigned reader answers
  } cases[] = {
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u64"},
      {"-0e0", "invalid type: floating point `-0.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"0", "0"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto value = read_request(c.text).value;
    ASSERT_FALSE(value.is_discarded()) << c.text;
    auto n = read_u64(value);
    EXPECT_EQ(n.ok() ? std::to_string(*n) : n.error(), c.u64) << c.text;
  }
  auto nested = read_request(R"({"a":[-0,{"b":-0}],"c":-5})").value;
  EXPECT_EQ(dump(nested), R"({"a":[-0.0,{"b":-0.0}],"c":-5})");
  EXPECT_TRUE(read_request("{").value.is_discarded());
  EXPECT_TRUE(read_request("-").value.is_discarded());
}

TEST(JsonRequest, PointersBelowAnObject) {
  const std::vector<std::string> notes = {"/args/upload/id", "/args/upload/fields/0/x", "/args/a~1b/k", "/argsx/q",
                                          "/args", "/body/z"};
  EXPECT_EQ(pointers_below(notes, "/args"),
            (std::vector<std::string>{"/upload/id", "/upload/fields/0/x", "/a~1b/k"}));
  const auto args = pointers_below(notes, "/args");
  EXPECT_EQ(repeated_members(args, "/upload"), std::vector<std::string>{"id"});
  EXPECT_EQ(repeated_members(args, "/" + pointer_token("a/b")), std::vector<std::string>{"k"});
  EXPECT_EQ(repeated_members(args, "/other"), std::vector<std::string>{});
  EXPECT_EQ(repeated_members({"/~0x~1"}, ""), std::vector<std::string>{"~x/"});
}
