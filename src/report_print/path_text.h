#pragma once
// A path as text for answers and log lines: bytes that are not UTF-8 become U+FFFD.
#include <filesystem>
#include <string>

#include "base/utf8.h"

namespace korvane::hub::report_print {

inline std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace korvane::hub::report_print
