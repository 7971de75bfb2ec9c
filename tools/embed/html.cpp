/*
 * Finds the script elements of an HTML page that have no src attribute and returns their text as
 * views into the input, which stay valid only as long as the input does. Scanning jumps from one
 * '<' to the next, skipping comments. A case-insensitive "<script" followed by whitespace, '>' or
 * '/' opens an element. Its attributes are read up to the closing '>', and its content runs to the
 * next case-insensitive "</script". An unterminated comment, opening tag or script ends the scan
 * and drops that element.
 */
#include "tools/embed/html.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::embed {

namespace {

// word must already be lowercase, because only the text side is lowered.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i)
    if (iequals_at(text, i, word)) return i;
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      auto end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // after points just past "<script", so "<scripts>" is rejected because 's' is not a separator.
    std::size_t after = pos + 7;
    if (!iequals_at(html, pos, "<script") || after >= html.size() ||
        !(is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
      ++pos;
      continue;
    }
    // Attributes up to the closing '>', quoted values skipped whole.
    bool has_src = false;
    std::size_t i = after;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      std::string name(html.substr(name_start, i - name_start));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Only a name equal to "src" counts; "data-src" or "SRC" lowered to src behave as expected.
      if (name == "src") has_src = true;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          // A quoted value is skipped whole, so a '>' or "src=" inside quotes, as in
          // data-x='src="y" >', neither ends the tag nor sets has_src.
          char q = html[i++];
          while (i < html.size() && html[i] != q) ++i;
          if (i < html.size()) ++i;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (i >= html.size()) break;
    std::size_t content = i + 1;
    // The closing tag is matched by prefix, so "</script >" also ends the element; adding 8 skips
    // past "</script".
    std::size_t close = ifind(html, "</script", content);
    if (close == std::string_view::npos) break;
    if (!has_src) out.push_back(html.substr(content, close - content));
    pos = close + 8;
  }
  return out;
}

}  // namespace korvane::embed
