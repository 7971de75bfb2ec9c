/*
 * Copies a byte string into valid UTF-8, keeping each well-formed sequence unchanged and writing
 * one U+FFFD for each maximal invalid prefix.
 */
#include "report_print/path_text.h"

namespace korvane::hub::report_print {

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Reserving the input size covers the all-valid case; replacements can make the output longer
  // than the input.
  out.reserve(s.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    // Stray continuation bytes, C0, C1 and F5 to FF start no sequence and leave len at 0.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0;
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    if (ok && len >= 2) {
      if (!continuation(i + 1)) ok = false;
      else {
        const unsigned char d = byte(i + 1);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
          ok = false;
      }
    }
    for (std::size_t k = 2; ok && k < len; ++k)
      if (!continuation(i + k)) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // One replacement for the longest start of a valid sequence (at least one byte).
    out.append(kReplacement);
    // A bad lead byte is skipped on its own. With a valid lead and second byte, the following run
    // of continuations is swallowed as well, so E2 82 followed by 'A' gives one replacement and
    // then 'A'.
    std::size_t skip = 1;
    if (len >= 2 && continuation(i + 1)) {
      const unsigned char d = byte(i + 1);
      bool second_ok = !((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                         (c == 0xF4 && d > 0x8F));
      if (second_ok) {
        skip = 2;
        while (skip < len && continuation(i + skip)) ++skip;
      }
    }
    i += skip;
  }
  return out;
}

}  // namespace korvane::hub::report_print
