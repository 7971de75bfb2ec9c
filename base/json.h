#pragma once
// JSON helpers: ordered records, strict reading of stored files, the value descriptions that
// argument errors quote, and the shortest text of 32-bit floats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvane::base::json {

// The one JSON type: objects keep their members in the order they were written or read, so
// replies, events and records come out in the order code builds them.
using Json = nlohmann::ordered_json;

// A value that may be absent, written as null when it is.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// How a value is named in a type-mismatch message: "null", "boolean `true`", "integer `1`",
// "floating point `1.5`", "string \"…\"", "sequence", "map".
std::string describe(const Json& value);

// "invalid type: {described}, expected {what}" (or "invalid value: …" for a number of the right
// type but out of range, such as a negative number read as unsigned).
std::string type_mismatch(const Json& value, std::string_view expected);

// Readers of one argument value. They answer the mismatch text on failure.
Result<std::string> read_string(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<bool> read_bool(const Json& value);
// null means "not given".
Result<std::optional<std::string>> read_optional_string(const Json& value);

struct StrictLimits {
  int max_depth = 128;  // a value nested this deep is refused
  bool refuse_duplicate_keys = true;  // false: a repeated member is read, the later value wins
};

// Parses a stored document: refuses a byte-order mark, duplicate keys in one object (unless the
// limits allow them), nesting of max_depth levels or more, trailing text and invalid UTF-8.
Result<Json> parse_strict(std::string_view text, StrictLimits limits = {});

// Whether the text begins with a UTF-8 byte-order mark, which the JSON reader would skip.
bool starts_with_bom(std::string_view text);

// Whether the text is exactly one JSON value (surrounding whitespace allowed, no byte-order
// mark, valid UTF-8), so that it can be passed on inside other JSON text as it is. Reads any
// depth without recursion.
bool is_one_value(std::string_view text);

// Shortest decimal text that reads back as the same float (0.1f gives "0.1").
std::string shortest_float_text(float value);
// The double whose shortest text is the float's, so a writer shows 0.1f as 0.1.
double float_for_json(float value);

// Serialises without throwing on invalid UTF-8 (replaced by U+FFFD).
std::string dump(const Json& value, int indent = -1);

}  // namespace korvane::base::json
