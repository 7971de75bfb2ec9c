#pragma once
// A path as text for answers and log lines: bytes that are not UTF-8 become U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::hub::report_print {

std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace korvane::hub::report_print
