#pragma once
// The last component of a path read with Windows rules, which the G-code commands share.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::hub::gcode {

// The last component of `path` read as a Windows path: both "\" and "/" separate, a drive
// ("C:"), UNC ("\\server\share"), verbatim ("\\?\...") or device ("\\.\name") prefix and the
// root are no name, empty and "." components are skipped. Nothing when no component is left or
// the last one is "..".
std::optional<std::string_view> windows_file_name(std::string_view path);

}  // namespace korvane::hub::gcode
