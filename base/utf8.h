#pragma once
// UTF-8 as the system's texts need it: one code point at a time, Unicode white space (the whole
// White_Space property, not the C locale's isspace), and lossy decoding with U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::base {

// The length of the well-formed UTF-8 sequence at `at` (0 when there is none) and its code point.
std::size_t next_code_point(std::string_view text, std::size_t at, std::uint32_t& code_point);
bool is_unicode_white_space(std::uint32_t code_point);
// Trims white space at both ends; invalid UTF-8 is never white space.
std::string_view trim_unicode_space(std::string_view text);
// UTF-8 with every maximal invalid subsequence replaced by U+FFFD (the "maximal subpart" rule).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace korvane::base
