/*
 * Wraps the JSON library for strict parsing, error texts and number formatting. parse_strict hands
 * the library a callback that keeps one key list per open container, refuses deep nesting and
 * repeated keys by throwing, and turns that throw or a syntax error into an error result. describe
 * builds the value descriptions that type_mismatch and the read_ helpers put in their messages.
 * The float helpers give a float's shortest decimal text.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace korvane::base::json {

namespace {

std::string float_text(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes the shortest text that reads back to the same double: 2.5 gives "2.5", but 1.0
  // gives "1", which the next step turns into "1.0".
  std::string text(buf, res.ptr);
  // A whole number still reads as a float: 1.0, not 1.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

struct StrictViolation {
  std::string message;
};

template <typename J>
Result<J> parse_strict_impl(std::string_view text, StrictLimits limits) {
  if (starts_with_bom(text))
    return err("byte-order mark before the document");
  std::vector<std::vector<std::string>> keys;  // keys seen in each open object
  // Returning true keeps every value; a refusal leaves as StrictViolation, which passes out of
  // parse to the catch below.
  auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // With max_depth 3, a start at depth 2 gives 3 >= 3 and is refused, and the message names
        // 2 levels, the most allowed.
        if (depth + 1 >= limits.max_depth) throw StrictViolation{fmt::format("nesting deeper than {} levels", limits.max_depth - 1)};
        // Arrays push an entry too, so keys.back() always belongs to the innermost open container.
        keys.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        if (!limits.refuse_duplicate_keys) break;
        // For a key event, parsed holds the key as a string, and it is compared against every
        // earlier key of the same object.
        auto name = parsed.template get<std::string>();
        auto& seen = keys.back();
        for (const auto& k : seen)
          if (k == name) throw StrictViolation{fmt::format("duplicate key \"{}\"", name)};
        seen.push_back(std::move(name));
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  try {
    // Syntax errors arrive as library exceptions, and comments count as syntax errors.
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const StrictViolation& v) {
    return err(v.message);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace

bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", dump(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

std::string type_mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return err(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

Result<std::uint64_t> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // For -1 this gives "invalid value: integer `-1`, expected u64", while 1.5 falls through to
    // "invalid type: floating point `1.5`, expected u64".
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return err(fmt::format("invalid value: {}, expected u64", describe(value)));
  }
  return err(type_mismatch(value, "u64"));
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return err(type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

Result<std::optional<std::string>> read_optional_string(const Json& value) {
  // A JSON null gives an empty optional; any other non-string is a type error.
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return err(type_mismatch(value, "a string"));
  return std::optional<std::string>{value.get<std::string>()};
}

Result<Json> parse_strict(std::string_view text, StrictLimits limits) {
  return parse_strict_impl<Json>(text, limits);
}

bool is_one_value(std::string_view text) {
  if (starts_with_bom(text))
    return false;
  return Json::accept(text.begin(), text.end(), /*ignore_comments=*/false);
}

std::string shortest_float_text(float value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

double float_for_json(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // Going through the float's shortest text turns 0.1f into the double 0.1, instead of the float's
  // exact binary value widened.
  auto text = shortest_float_text(value);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::string dump(const Json& value, int indent) {
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::base::json
