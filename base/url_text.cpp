/*
 * Classifies ASCII characters and converts text to and from percent-encoded form one byte at a
 * time. in_encode_set builds each set on a smaller one, so Userinfo also covers everything that
 * Path, Query and the C0 control set cover. percent_encode runs each byte through
 * percent_encode_append, and percent_decode reverses the encoding.
 */
#include "base/url_text.h"

#include <algorithm>

namespace korvane::base::url_text {

int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Any byte outside printable ASCII is encoded whatever set is asked for, and that includes every
  // UTF-8 lead and continuation byte.
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from '[' to '^' takes in the four bytes [, backslash, ] and ^.
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode_append(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_encode_set(byte, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high and low nibbles each index an uppercase hex digit, so byte 0xC3 becomes %C3 and a
  // space in the Query set becomes %20.
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  for (char c : input) percent_encode_append(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    // A % is decoded only when two hex digits follow it; otherwise it is copied as is, so %4 at
    // the end or %zz passes through unchanged.
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace korvane::base::url_text
