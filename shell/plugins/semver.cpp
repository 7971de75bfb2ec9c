/*
 * Parses semantic-version text into SemVer, prints it back and orders two versions. parse peels
 * the text from the right: first the build part after the first '+', then the pre-release after
 * the first '-' of what remains, then exactly three numeric core fields. The helpers below hold
 * the digit, leading-zero and identifier rules that both parse and compare rely on.
 */
#include "shell/plugins/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace korvane::shell::plugins {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Rejects leading zeros such as "01" but allows "0"; from_chars also fails on values above the
// uint64 range, so an oversized field makes parse fail rather than wrap.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Always returns at least one piece: "" gives {""} and "1..2" gives {"1", "", "2"}, so empty parts
// reach the callers' checks instead of vanishing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool identifier(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

}  // namespace

base::Result<SemVer> SemVer::parse(std::string_view text) {
  auto fail = [&] { return base::err(fmt::format("{} is not a semantic version", text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVer v;
  // Example: "v1.2.3-rc.1+b.5" loses its "v", keeps build "b.5", then pre {"rc", "1"}, then core
  // 1, 2, 3; cutting the build off first keeps a '-' inside it out of the pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!identifier(part)) return fail();
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto part : split(s.substr(dash + 1), '.')) {
      if (!identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return fail();
      v.pre.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return fail();
  return v;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  // Identifiers are compared pairwise; when one list is a prefix of the other, the longer one
  // ranks higher, so "alpha" sorts before "alpha.1".
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros, so longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace korvane::shell::plugins
