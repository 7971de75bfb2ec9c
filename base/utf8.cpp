/*
 * Decodes and checks UTF-8 one sequence at a time, and builds trimming, validation and lossy
 * repair on that single step. decode_one accepts only well-formed sequences, using bounds on the
 * second byte that depend on the lead byte, and each public reader walks the text with it.
 * utf8_lossy also asks invalid_length how many bytes one U+FFFD should replace. append_utf8 goes
 * the other way, from a code point to bytes.
 */
#include "base/utf8.h"

namespace korvane::base {

namespace {

// Decodes one well-formed sequence at `at`; answers its length (0 when invalid) and the code point.
std::size_t decode_one(std::string_view s, std::size_t at, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Callers must pass at < s.size(), because only the continuation bytes are bounds-checked.
  const std::uint8_t c = b(at);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // The narrowed second-byte ranges rule out overlong forms after E0 and F0, surrogates after
    // ED, and values above U+10FFFF after F4. C0, C1 and bytes from F5 up fall to the invalid
    // branch.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (at + i >= s.size()) return 0;
    const std::uint8_t x = b(at + i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits, so E2 82 AC gives 2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (x & 0x3F);
  }
  return len;
}

// The length of the maximal prefix of an invalid sequence at `at` (at least 1).
std::size_t invalid_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<std::uint8_t>(s[at]);
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  // The loop stops at the first byte that cannot continue the sequence, or at the end of the text.
  // A cut E2 82 returns 2 and becomes one replacement. ED A0 returns 1 because A0 is above ED's
  // bound, which leaves A0 and 80 to be replaced one by one.
  for (; i < len && at + i < s.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(s[at + i]);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) break;
  }
  return i;
}

}  // namespace

std::size_t next_code_point(std::string_view text, std::size_t at, std::uint32_t& code_point) {
  return decode_one(text, at, code_point);
}

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_one(text, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  // Scan forward to find where the trailing white space starts.
  std::size_t end = begin, at = begin;
  while (at < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_one(text, at, cp);
    // An invalid byte is stepped over singly and kept inside the trimmed range, so it can never
    // count as trailing white space.
    if (len == 0) {
      at += 1;
      end = at;
      continue;
    }
    at += len;
    // end only moves past code points that are not white space, so it marks where the final run of
    // white space begins.
    if (!is_unicode_white_space(cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    // Runs of ASCII go through at once.
    std::size_t run = at;
    while (run < s.size() && static_cast<std::uint8_t>(s[run]) < 0x80) ++run;
    out.append(s.substr(at, run - at));
    at = run;
    if (at >= s.size()) break;
    std::uint32_t cp = 0;
    std::size_t len = decode_one(s, at, cp);
    if (len > 0) {
      out.append(s.substr(at, len));
      at += len;
    } else {
      // This is the UTF-8 form of U+FFFD.
      out.append("\xEF\xBF\xBD");
      at += invalid_length(s, at);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_one(bytes, at, cp);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes cover 0x800 to 0xFFFF; for example, 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvane::base
