#pragma once
// The strict reading of the hub's replies and of the stored record: a member the reader knows
// may appear only once in the top object and in its one nested object (members it does not know
// are skipped, so they may repeat), and an array or object at the 128th level is refused, as the
// strict reader of base refuses it.
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvane::plugins::vpn {

struct StrictShape {
  std::span<const std::string_view> top;  // the defined members of the top object
  std::string_view nested_key;            // the top member whose object also has defined members
  std::span<const std::string_view> nested;
};

// What the caller's `refuse` gets: too deep (an empty key), or the member seen twice. `refuse`
// must throw; the parser's own errors are thrown as nlohmann's exceptions.
using StrictRefusal = void (*)(std::string_view duplicate_key);

base::json::Json parse_unique_members(std::string_view text, const StrictShape& shape, StrictRefusal refuse);

}  // namespace korvane::plugins::vpn
