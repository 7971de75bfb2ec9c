#pragma once
// The inline scripts of an HTML page, as the policy hashes them.
#include <string_view>
#include <vector>

namespace korvane::embed {

// The text of every script element without a src attribute, exactly as written between its
// opening and closing tags. Comments are skipped; tag and attribute names ignore letter case.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace korvane::embed
