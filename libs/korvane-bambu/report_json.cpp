#include "korvane-bambu/report_json.h"

#include <cstdint>
#include <string>

#include <simdjson.h>

namespace korvane::bambu {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// Larger documents get a parser of their own, so a session thread does not keep their buffers.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// The recursion is bounded by simdjson's own depth limit (1024); deeper documents are refused
// there and read by nlohmann instead.
json to_json(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      json object = json::object();
      // A key given twice keeps its last value, as nlohmann's reading does.
      for (const dom::key_value_pair field : dom::object(e)) object[std::string(field.key)] = to_json(field.value);
      return object;
    }
    case dom::element_type::ARRAY: {
      json array = json::array();
      for (const dom::element value : dom::array(e)) array.push_back(to_json(value));
      return array;
    }
    case dom::element_type::INT64: {
      // nlohmann keeps integers without a sign as unsigned. ("-0" becomes an unsigned 0 here and a
      // signed 0 there: the same number to every reader.)
      const std::int64_t i = e.get_int64().value_unsafe();
      return i >= 0 ? json(static_cast<std::uint64_t>(i)) : json(i);
    }
    case dom::element_type::UINT64:
      return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json(nullptr);
}

json read_with(dom::parser& parser, std::string_view payload) {
  const auto document = parser.parse(payload.data(), payload.size());
  // What simdjson refuses (numbers beyond 64 bits, a byte order mark, nesting past its limit),
  // nlohmann may still read; its answer stands.
  if (document.error() != simdjson::SUCCESS) return json::parse(payload, nullptr, /*allow_exceptions=*/false);
  return to_json(document.value_unsafe());
}

}  // namespace

json read_report_json(std::string_view payload) {
  if (payload.size() > kKeptCapacity) {
    dom::parser own;
    return read_with(own, payload);
  }
  thread_local dom::parser kept;
  return read_with(kept, payload);
}

}  // namespace korvane::bambu
