#pragma once
// UTF-8 checks for texts that arrive as bytes (decrypted codes, file names).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::hub::bambu {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The scalar value that starts at `at` of valid UTF-8 text, and its length in bytes.
std::uint32_t decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length);

}  // namespace korvane::hub::bambu
