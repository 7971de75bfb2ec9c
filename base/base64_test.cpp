/*
 * Runs the four codec functions over RFC 4648 vectors in both alphabets, then feeds each decoder
 * malformed text that it must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using namespace korvane::base;

TEST(Base64, RoundTripsRfcVectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.std);
    EXPECT_EQ(*base64_decode(c.std), c.plain);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(*base64url_decode(c.url), c.plain);
  }
}

TEST(Base64, RefusesSloppyInput) {
  // Standard decoding needs padding to a multiple of four and only the standard alphabet, so
  // unpadded, part-padded, spaced, newline-ended, all-padding and url-alphabet text all fail.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z g=", "Zm9v\n", "====", "-_8="}) EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh"}) EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
}
