/*
 * Exercises decode_body_text, encoding_for_label and charset_of: byte-order marks beating any
 * declared charset, charset labels in various spellings and quotings, and the fallback to UTF-8
 * when the charset is absent, unparsable, not visible ASCII or unknown.
 */
#include "printer_http/text_decode.h"

#include <gtest/gtest.h>

using namespace korvane::hub::printer_http;

TEST(ErrorBodyText, ByteOrderMarkOverridesTheCharset) {
  // The std::string length arguments are needed because the bytes hold NULs, which a plain C
  // string would cut short.
  const std::string body = std::string("\xFF\xFE", 2) + std::string("\x1f\x04\x40\x04\x38\x04!\0", 8);
  EXPECT_EQ(decode_body_text("text/plain; charset=utf-8", body), "При!");
  EXPECT_EQ(decode_body_text(std::nullopt, "\xEF\xBB\xBFok"), "ok");
  EXPECT_EQ(decode_body_text("text/plain; charset=latin1", std::string("\xFE\xFF\x04\x1f", 4)), "П");
}

TEST(ErrorBodyText, CharsetOfTheContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // Each case pairs a Content-Type with raw body bytes and the UTF-8 text expected from them.
  const Case cases[] = {
      {"text/plain; charset=windows-1251", "\xcf\xf0\xe8", "При"},
      {"text/plain;charset=\"KOI8-R\"", "\xf0\xd2\xc9", "При"},
      {"text/html; CHARSET=ISO-8859-1", "\x80\x81\xe9", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},  // windows-1252
      {"text/plain; charset=utf-16", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=nonsense", "\xc3\xa9\xff", "\xC3\xA9\xEF\xBF\xBD"},
      {"text/plain; charset=", "\xff", "\xEF\xBF\xBD"},  // does not parse: UTF-8
      {"text/plain; charset=\xe9", "\xe9", "\xEF\xBF\xBD"},  // not visible ASCII: UTF-8
      {"text/plain", "\xff", "\xEF\xBF\xBD"},
      {"text/plain; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},  // the replacement encoding
      {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"text/plain; charset=shift_jis", "\x82\xa0", "あ"},
  };
  // Streaming the content type into the assertion names the failing case.
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.content_type, c.body), c.text) << c.content_type;
}

TEST(ErrorBodyText, Labels) {
  // Labels are matched after trimming surrounding whitespace and without regard to case.
  EXPECT_EQ(encoding_for_label(" UTF8 ").value_or(""), "UTF-8");
  EXPECT_EQ(encoding_for_label("latin1").value_or(""), "windows-1252");
  EXPECT_EQ(encoding_for_label("ucs-2").value_or(""), "UTF-16LE");
  EXPECT_FALSE(encoding_for_label("utf-32"));
  // A quoted value is unescaped, and charset is still found after another parameter.
  EXPECT_EQ(charset_of("a/b; q=1; charset=\"x\\\"y\"").value_or(""), "x\"y");
  EXPECT_FALSE(charset_of("nonsense"));
  // A parameter with no '=' yields no charset.
  EXPECT_FALSE(charset_of("a/b; charset"));
}
