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
  for (const char* text : {"", "{", R"({"a":1} x)", "[1,]", "[1] [2]", "// c\n1", "1e400", "\"\\ud800\""})
    EXPECT_TRUE(read_request(text).value.is_discarded()) << text;
  // The too-deep part of a broken text does not save it.
  EXPECT_TRUE(read_request(nested(300) + "]").value.is_discarded());
  EXPECT_TRUE(read_request(std::string(300, '[')).value.is_discarded());
}

TEST(JsonRequest, UnreadableValuesStandAsNullAndAreNoted) {
  const std::string surrogate =
      "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - invalid "
      "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"a\\ud800b'";
  struct Case {
    std::string text;
    std::string value;  // as read, with null for each unreadable value
    std::vector<std::string> pointers;
    std::string first_error;
  };
  const Case cases[] = {
      // Half an emoji, as JSON.stringify writes it.
      {R"({"id":1,"args":{"doc":{"text":"a\ud800b"}},"secret":"k"})", R"({"id":1,"args":{"doc":{"text":null}},"secret":"k"})",
       {"/args/doc/text"}, surrogate},
      {R"({"a":[1,"\udc00",2],"b":"\ud83d\ude00"})", R"({"a":[1,null,2],"b":"😀"})", {"/a/1"},
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing value - invalid "
       "string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {R"({"n":1e400,"m":-1e400,"k":1e-400})", R"({"n":null,"m":null,"k":0.0})", {"/n", "/m"},
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      // Only the first of each member is noted; its pointer names repeated and escaped keys.
      {R"({"x":{"a/~":["\ud800","\ud800"]},"x":{"b":1e999}})", R"({"x":{"b":null}})", {"/x/a~1~0/0", "/x/b"},
       ""},
      {"{\"a\":\"\xff\",\"b\":\"t\x01\"}", R"({"a":null,"b":null})", {"/a", "/b"}, ""},
      // A key that does not read is its object not reading.
      {R"({"args":{"\ud800":1},"id":2})", R"({"args":{"":1},"id":2})", {"/args"}, ""},
      {"\xEF\xBB\xBF[\"\\ud800\"]", "[null]", {"/0"}, ""},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r.value.is_discarded()) << c.text << ": " << r.error;
    EXPECT_EQ(dump(r.value), c.value) << c.text;
    std::vector<std::string> pointers;
    for (const auto& u : r.unreadable) pointers.push_back(u.pointer);
    EXPECT_EQ(pointers, c.pointers) << c.text;
    if (!c.first_error.empty()) {
      EXPECT_EQ(r.unreadable.at(0).error, c.first_error) << c.text;
    }
    EXPECT_FALSE(r.unreadable.at(0).error.empty()) << c.text;
  }
  // Deeper than the limit, the rest still reads, and what is left out is noted as before.
  auto deep = read_request(R"({"id":3,"a":)" + nested(300, R"("\ud800")") + "}");
  ASSERT_TRUE(deep.value.is_object());
  EXPECT_TRUE(deep.too_deep);
  EXPECT_EQ(deep.value["id"], 3);
  ASSERT_EQ(deep.unreadable.size(), 1u);
  // Plain reading of other outside text stays strict.
  EXPECT_FALSE(parse_bounded(R"({"a":"\ud800"})").ok());
}

TEST(JsonRequest, TheMemberHoldingAnUnreadableValueIsReadStrictly) {
  const std::string text = R"({"id":1,"cmd":"save_print_report","args":{"suggestedName":"x.pdf","doc":{"title":"t","text":"a\ud800b"}}})";
  auto r = read_request(text);
  auto doc = unreadable_member(text, r, "/args");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "doc");
  // What a strict reader of the member's own text answers: its line and column are the member's.
  EXPECT_EQ(doc->error,
            "[json.exception.parse_error.101] parse error at line 1, column 29: syntax error while parsing value - "
            "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"a\\ud800b'");
  EXPECT_EQ(doc->error, parse_strict(R"({"title":"t","text":"a\ud800b"})").error());

  const std::string number = R"({"args":{"a~/b":[1,1e400]}})";
  auto n = unreadable_member(number, read_request(number), "/args");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "a~/b");
  EXPECT_EQ(n->error, "[json.exception.out_of_range.406] number overflow parsing '1e400'");

  // Not inside a member of that object: the object itself, another member, arguments that are
  // no object, or a request that reads.
  for (const std::string& other : {std::string(R"({"args":"\ud800"})"), std::string(R"({"cmd":"\ud800","args":{}})"),
                                   std::string(R"({"args":["\ud800"]})"), std::string(R"({"args":{"\ud800":1}})"),
                                   std::string(R"({"args":{"a":1}})")})
    EXPECT_FALSE(unreadable_member(other, read_request(other), "/args")) << other;
  EXPECT_TRUE(unreadable_within(read_request(R"({"id":[1e400]})"), "/id"));
  EXPECT_FALSE(unreadable_within(read_request(R"({"idx":1e400,"id":1})"), "/id"));
}

TEST(JsonRequest, WhatWasReadBeforeAFaultOfTheTextIsKept) {
  auto r = read_request(R"({"id":"a7","cmd":"x","args":{"v":[1,)");
  EXPECT_TRUE(r.value.is_discarded());
  EXPECT_FALSE(r.error.empty());
  ASSERT_TRUE(r.read_before_error.is_object());
  EXPECT_EQ(r.read_before_error["id"], "a7");
  // With unreadable values before the fault, the text's own first fault is the one reported.
  auto both = read_request(R"({"id":4,"a":"\ud800","b":[1,})");
  EXPECT_TRUE(both.value.is_discarded());
  EXPECT_NE(both.error.find("surrogate"), std::string::npos) << both.error;
  ASSERT_TRUE(both.read_before_error.is_object());
  EXPECT_EQ(both.read_before_error["id"], 4);
  EXPECT_TRUE(read_request("[1,").read_before_error.is_array());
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
