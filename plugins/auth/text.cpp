/*
 * Pure text helpers for sign-in requests. One cuts bytes without splitting a UTF-8 character. Two
 * percent-encoders keep different sets of bytes. A form encoder and decoder handle
 * `name=value&...` bodies.
 */
#include "plugins/auth/text.h"

#include "base/url_text.h"

namespace korvane::plugins::auth {

std::string_view cut_to_char_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Starts at the first byte left out. For "é" (two bytes) with max 1, byte 1 is a continuation
  // byte, so end steps back to 0 and the result is empty.
  std::size_t end = max;
  // Back to the first byte of the sequence that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (base::url_text::is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low: a blank (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view v) {
    for (unsigned char c : v) {
      // Unlike percent_encode_unreserved, '*' is kept, '~' is escaped and a blank becomes '+', so
      // "a b~" encodes to "a+b%7E".
      if (base::url_text::is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  FormPairs out;
  auto decode = [](std::string_view part) {
    // '+' becomes a blank before percent decoding, so an encoded "%2B" still decodes to a literal
    // '+'.
    std::string plus(part);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return base::url_text::percent_decode(plus);
  };
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are dropped: "a=1&&b" gives (a,1) and (b,empty).
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) out.emplace_back(decode(piece), "");
    else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string url_before_query(std::string_view url, std::size_t max) {
  // With no '?', find yields npos and substr keeps the whole URL.
  return std::string(cut_to_char_boundary(url.substr(0, url.find('?')), max));
}

}  // namespace korvane::plugins::auth
