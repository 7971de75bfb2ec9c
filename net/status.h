#pragma once
// Status codes as the system writes them in its texts.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

// The registered reason phrase of a status code, or nothing for a code without one.
std::optional<std::string_view> reason_phrase(int status);
// The code, a blank and its reason phrase, or the code and "<unknown status code>".
std::string status_text(int status);

}  // namespace korvane::net
