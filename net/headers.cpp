/*
 * Matches header names without ASCII case and applies the RFC 9110 character checks that header
 * names and values are tested against. All lookups scan the ordered HeaderList of name and value
 * pairs from the front.
 */
#include "net/headers.h"

#include <algorithm>

namespace korvane::net {

namespace {

// Only A to Z change, so bytes above 127 compare as they are, with no dependence on locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, because std::equal with three iterators reads b only as far as a's
  // length.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) {
  // The explicit length 3 keeps the NUL inside the search set.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_header(HeaderList& headers, std::string_view name) {
  // Removes every matching header, not only the first.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

bool is_framing_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"host", "content-length", "transfer-encoding", "connection",
                                                "upgrade", "te", "trailer", "expect"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return iequals(name, n); });
}

}  // namespace korvane::net
