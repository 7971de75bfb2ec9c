/*
 * Turns a reply body into UTF-8 text, guided by the Content-Type charset and any leading byte
 * order mark. charset_of parses the media type strictly and takes its first charset parameter.
 * encoding_for_label maps that label to an encoding name through the label table, and
 * decode_body_text lets a leading mark override it before choosing a decoder. UTF-8, both UTF-16
 * orders, windows-1252, x-user-defined and replacement are decoded here; every other encoding goes
 * through iconv under the name iconv_name gives it. A missing or unknown label leaves UTF-8, and
 * bad input becomes replacement sequences instead of an error.
 */
#include "printer_http/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <utility>

#include "printer_http/http_text.h"

namespace korvane::hub::printer_http {

namespace {

// Appended in place of each undecodable unit or sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One row per encoding: its name and all its labels in lowercase, which encoding_for_label matches
// after lowering the input.
struct Encoding {
  std::string_view name;
  std::string_view labels;  // blank-separated
};

// The Encoding Standard's table of encodings and their labels.
constexpr std::array<Encoding, 40> kEncodings{{
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030"},
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "x-user-defined"},
}};

// The system converter's name for encodings we do not decode ourselves.
std::string_view iconv_name(std::string_view encoding) {
  // Encodings that iconv is asked for under another name; EUC-KR is mapped separately below, and
  // every other name is passed unchanged.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"macintosh", "MACINTOSH"},
      {"windows-874", "WINDOWS-874"},
      {"windows-1250", "CP1250"},
      {"windows-1251", "CP1251"},
      {"windows-1253", "CP1253"},
      {"windows-1254", "CP1254"},
      {"windows-1255", "CP1255"},
      {"windows-1256", "CP1256"},
      {"windows-1257", "CP1257"},
      {"windows-1258", "CP1258"},
      {"x-mac-cyrillic", "MAC-CYRILLIC"},
      {"Big5", "BIG5-HKSCS"},
      {"Shift_JIS", "WINDOWS-31J"},
  }};
  for (const auto& [from, to] : kNames)
    if (from == encoding) return to;
  if (encoding == "EUC-KR") return "UHC";
  return encoding;  // IBM866, ISO-8859-n, KOI8-R, KOI8-U, GBK, gb18030, EUC-JP, ISO-2022-JP
}

// Reads two-byte units in the given order; a high unit followed by a low unit joins into one code
// point, e.g. 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  // Reads bytes k and k+1, so every caller first checks that k + 1 is inside the input.
  const auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  while (i + 1 < bytes.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high unit at the very end, or one followed by a unit that is not low, yields one
      // replacement; the following unit is not consumed and is decoded on its own in the next
      // round.
      if (i + 1 < bytes.size()) {
        std::uint32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low unit with no high unit before it stands alone and becomes a replacement.
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement;  // an odd byte at the end
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80..0x9F; the five bytes the code page leaves free map to the C1 controls.
  static constexpr std::array<std::uint16_t, 32> kHigh{
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  // Bytes 0x80 to 0x9F index the table from 0x80, e.g. 0x85 reads kHigh[5]; every other byte is
  // its own code point, so 0xE9 gives U+00E9.
  for (unsigned char c : bytes) append_utf8(out, c >= 0x80 && c <= 0x9F ? kHigh[c - 0x80] : c);
  return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  // ASCII bytes pass through and each high byte maps into the private-use range: 0x80 gives
  // U+F780, and 0xFF gives 0xF780 + 0x7F = U+F7FF.
  for (unsigned char c : bytes) append_utf8(out, c < 0x80 ? c : 0xF780 + c - 0x80);
  return out;
}

std::string decode_iconv(std::string_view bytes, std::string_view encoding) {
  iconv_t cd = iconv_open("UTF-8", std::string(iconv_name(encoding)).c_str());
  // When iconv cannot open a converter for the name, the bytes go through utf8_lossy instead.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  // Copied because iconv takes a non-const input pointer and advances it.
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  // Output passes through this 4096-byte buffer; each round appends whatever was written, even
  // when the call failed.
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled up; the next round continues into an empty buffer.
    if (errno == E2BIG) continue;
    // Each other conversion error costs one replacement, and the loop then stops or skips as noted
    // below.
    out += kReplacement;
    if (errno == EINVAL) break;  // incomplete sequence at the end
    ++in;                       // EILSEQ: skip the offending byte
    --in_left;
  }
  // Flush a stateful converter's pending output.
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, sizeof buffer - o_left);
  iconv_close(cd);
  return out;
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  // Only these five ASCII whitespace characters are trimmed; a vertical tab stays.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  // Trims and lowercases, then compares each label exactly; e.g. " Latin1 " becomes "latin1" and
  // yields windows-1252.
  auto wanted = ascii_lower(trim_ascii_whitespace(label));
  if (wanted.empty()) return std::nullopt;
  for (const auto& e : kEncodings) {
    std::string_view labels = e.labels;
    while (!labels.empty()) {
      auto sp = labels.find(' ');
      auto one = labels.substr(0, sp);
      if (one == wanted) return e.name;
      // The last label of a row has no blank after it, so the scan of that row ends once it has
      // been compared.
      if (sp == std::string_view::npos) break;
      labels.remove_prefix(sp + 1);
    }
  }
  return std::nullopt;
}

// Returns nothing for text failing is_visible_ascii, for text that is not type/subtype followed by
// ";name=value" parameters, and for a valid media type with no charset parameter.
std::optional<std::string> charset_of(std::string_view text) {
  if (!is_visible_ascii(text)) return std::nullopt;
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_ows = [&] {
    while (i < n && ows(text[i])) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < n && is_token(text.substr(i, 1))) ++i;
    return text.substr(start, i - start);
  };
  skip_ows();
  // A non-empty type, a slash and a non-empty subtype are required, so "text/" and "/html" both
  // fail.
  if (token().empty() || i >= n || text[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ows();
    if (i >= n) break;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    if (i >= n) break;  // a trailing ";"
    auto name = token();
    if (name.empty() || i >= n || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    // In a quoted value a backslash takes the next character literally, e.g. "utf\-8" gives utf-8;
    // a quote that never closes fails the whole header.
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < n) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      auto v = token();
      if (v.empty()) return std::nullopt;
      value = std::string(v);
    }
    // Only the first charset parameter counts, yet later parameters are still parsed, so a
    // malformed one after it still makes the result empty.
    if (!charset && iequals(name, "charset")) charset = std::move(value);
  }
  return charset;
}

// A leading mark beats the header charset, e.g. charset=latin1 with a body starting FF FE decodes
// as UTF-16LE with those two bytes dropped.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body) {
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = charset_of(*content_type)) {
      if (auto e = encoding_for_label(*charset)) encoding = *e;
    }
  }
  const auto starts = [&](std::string_view p) { return body.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    body.remove_prefix(3);
  } else if (starts("\xFF\xFE")) {
    encoding = "UTF-16LE";
    body.remove_prefix(2);
  } else if (starts("\xFE\xFF")) {
    encoding = "UTF-16BE";
    body.remove_prefix(2);
  }
  if (encoding == "UTF-8") return utf8_lossy(body);
  if (encoding == "UTF-16LE") return decode_utf16(body, false);
  if (encoding == "UTF-16BE") return decode_utf16(body, true);
  if (encoding == "windows-1252") return decode_windows_1252(body);
  if (encoding == "x-user-defined") return decode_x_user_defined(body);
  // The replacement encoding yields one replacement sequence for any non-empty body and empty text
  // for an empty one.
  if (encoding == "replacement") return body.empty() ? std::string() : std::string(kReplacement);
  // Every remaining table encoding, from IBM866 to EUC-KR, is converted through iconv.
  return decode_iconv(body, encoding);
}

}  // namespace korvane::hub::printer_http
