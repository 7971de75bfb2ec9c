#pragma once
// Semantic versions (major.minor.patch, an optional pre-release and build part) and their order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::shell::plugins {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by the order

  // Accepts a leading "v" as update servers often write it.
  static base::Result<SemVer> parse(std::string_view text);
  std::string text() const;
};

// Precedence by the semantic-versioning rules: a pre-release sorts before its release.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace korvane::shell::plugins
