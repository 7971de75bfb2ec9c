/*
 * Finds the last name in a path read by Windows rules. prefix_length measures a leading drive,
 * UNC, verbatim or device prefix, which is never a name. windows_file_name then steps over
 * separators from that point, keeps the latest component other than ".", and refuses a result of
 * "..".
 */
#include "gcode_header/text.h"

#include <vector>

namespace korvane::hub::gcode {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the component starting at `at` (up to the next separator).
std::size_t component_end(std::string_view p, std::size_t at) {
  while (at < p.size() && !is_sep(p[at])) ++at;
  return at;
}

// How many leading bytes are a prefix (drive, UNC, verbatim, device); 0 when none.
std::size_t prefix_length(std::string_view p) {
  // A UNC prefix needs a nonempty server, a separator and a nonempty share. Otherwise 0 is
  // returned, and the leading separators are read as plain separators.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::size_t at = 2;
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_sep(p[3])) {
      at = 4;
      // \\?\UNC\server\share
      if (p[2] == '?' && p.substr(at, 3) == "UNC" && (p.size() == at + 3 || is_sep(p[at + 3]))) {
        at += 3;
        // Skips the server component and then the share component, each after one separator, when
        // they are present.
        if (at < p.size()) at = component_end(p, at + 1);
        if (at < p.size()) at = component_end(p, at + 1);
        return at;
      }
      // \\?\C:  or \\?\name  or \\.\name
      if (p[2] == '?' && p.size() >= at + 2 && ascii_letter(p[at]) && p[at + 1] == ':') return at + 2;
      return component_end(p, at);
    }
    std::size_t server_end = component_end(p, at);
    if (server_end == at || server_end >= p.size()) return 0;
    std::size_t share_end = component_end(p, server_end + 1);
    if (share_end == server_end + 1) return 0;
    return share_end;
  }
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') return 2;
  return 0;
}

}  // namespace

std::optional<std::string_view> windows_file_name(std::string_view path) {
  std::size_t at = prefix_length(path);
  std::optional<std::string_view> last;
  while (at < path.size()) {
    if (is_sep(path[at])) {
      ++at;
      continue;
    }
    std::size_t end = component_end(path, at);
    std::string_view c = path.substr(at, end - at);
    // An earlier ".." is not refused, so "../../x.gcode" still gives "x.gcode".
    if (c != ".") last = c;
    at = end;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace korvane::hub::gcode
