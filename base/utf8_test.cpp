#include "base/utf8.h"

#include <gtest/gtest.h>

namespace korvane {

TEST(UnicodeWhiteSpace, TheWholePropertyAndNothingElse) {
  const std::uint32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (auto cp : space) EXPECT_TRUE(base::is_unicode_white_space(cp)) << std::hex << cp;
  // Not White_Space, though some look like it or isspace-like tables list them.
  const std::uint32_t not_space[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001};
  for (auto cp : not_space) EXPECT_FALSE(base::is_unicode_white_space(cp)) << std::hex << cp;
}

TEST(UnicodeWhiteSpace, Trim) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  part.gcode\t", "part.gcode"},
      {"\u3000\u00A0part.gcode\u2029\u0085", "part.gcode"},
      {"\u200Bpart\u200B", "\u200Bpart\u200B"},  // zero-width space is not white space
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // invalid bytes are kept, never taken for white space
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_space(c.in), c.out) << c.in;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence) {
  EXPECT_EQ(base::utf8_lossy("plain ascii"), "plain ascii");
  EXPECT_EQ(base::utf8_lossy("кириллица"), "кириллица");
  EXPECT_EQ(base::utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(base::utf8_lossy("\xE2\x82"), "\uFFFD");           // a cut three-byte sequence is one replacement
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid byte by byte
  EXPECT_EQ(base::utf8_lossy("\xF0\x9F\x98\x80"), "\U0001F600");
  EXPECT_EQ(base::utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
}

}  // namespace korvane
