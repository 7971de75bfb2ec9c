#pragma once
// Character classes and percent-encoding of the URL parser, shared by its host and main parts.
#include <string>
#include <string_view>

namespace korvane::base::url_text {

// The code point at the end of the input. Input bytes are read as unsigned char values.
constexpr int kEof = -1;

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of an ASCII hex digit, or -1.
int hex_value(int c);
bool iequals(std::string_view a, std::string_view b);

// The standard's percent-encode sets. Each contains the C0 control set, and the special-query,
// path and userinfo sets each build on the set named in their definition.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
// Input is UTF-8, so percent-encoding a code point is percent-encoding each of its bytes.
void percent_encode_append(std::string& out, char c, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);
std::string percent_decode(std::string_view input);

}  // namespace korvane::base::url_text
