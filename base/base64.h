#pragma once
// Strict base64 (RFC 4648): the standard alphabet with padding, and base64url without padding.
// Decoding refuses characters outside the alphabet, wrong padding and non-zero trailing bits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::base {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace korvane::base
