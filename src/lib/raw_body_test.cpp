/*
 * Checks read_raw_body: byte bodies pass through unchanged, JSON arrays convert only when every
 * element is an integer from 0 to 255, and any other JSON gets the generic refusal.
 */
#include "lib/raw_body.h"

#include <gtest/gtest.h>

using korvane::hub::read_raw_body;
using korvane::shell::Body;
using korvane::shell::Bytes;
using korvane::shell::Json;

TEST(RawBody, BytesPassThrough) {
  EXPECT_EQ(*read_raw_body(Body(Bytes{})), Bytes{});
  EXPECT_EQ(*read_raw_body(Body(Bytes{1, 2, 3})), (Bytes{1, 2, 3}));
}

TEST(RawBody, JsonArrays) {
  // "[1.0]" is refused as well, because the parser keeps it as a floating-point number and only
  // integer JSON values count as bytes.
  struct Case {
    const char* json;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"[]", true, {}},
      {"[1,2,3]", true, {1, 2, 3}},
      {"[0,255]", true, {0x00, 0xFF}},
      {"[256]", false, {}},
      {"[-1]", false, {}},
      {"[1.5]", false, {}},
      {"[1.0]", false, {}},
      {"[\"1\"]", false, {}},
      {"[[1]]", false, {}},
      {"[null]", false, {}},
      {"[1,2,300]", false, {}},
  };
  for (const auto& c : cases) {
    auto r = read_raw_body(Body(Json::parse(c.json)));
    // Stops at the first row with the wrong outcome, before its value or error is read.
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (c.ok) EXPECT_EQ(*r, c.bytes) << c.json;
    else EXPECT_EQ(r.error(), "Expected raw bytes, got a non-byte JSON array") << c.json;
  }
}

TEST(RawBody, OtherJsonIsRefused) {
  // Every non-array JSON kind, including a bare number and null, gets the non-array message rather
  // than the byte-array one.
  for (const char* json : {"{}", "{\"a\":1}", "\"abc\"", "1", "true", "null"})
    EXPECT_EQ(read_raw_body(Body(Json::parse(json))).error(), "Expected raw bytes, got JSON") << json;
}
