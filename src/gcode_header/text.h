#pragma once
// Text rules the G-code commands (staging and the header reader) share: Unicode white space (the whole White_Space property, not
// the C locale's isspace), lossy UTF-8, and the last component of a path read with Windows rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::hub::gcode {

bool is_unicode_white_space(std::uint32_t code_point);
// The length of the well-formed UTF-8 sequence at `at` (0 when there is none) and its code point.
std::size_t next_code_point(std::string_view text, std::size_t at, std::uint32_t& code_point);
// Trims white space at both ends; invalid UTF-8 is never white space.
std::string_view trim_unicode(std::string_view text);

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The last component of `path` read as a Windows path: both "\" and "/" separate, a drive
// ("C:"), UNC ("\\server\share"), verbatim ("\\?\...") or device ("\\.\name") prefix and the
// root are no name, empty and "." components are skipped. Nothing when no component is left or
// the last one is "..".
std::optional<std::string_view> windows_file_name(std::string_view path);

}  // namespace korvane::hub::gcode
