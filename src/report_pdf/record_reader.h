#pragma once
// Reading of the printable documents' records from the page's JSON: a record is an object keyed by
// its field names or an array of its field values in declaration order. Faults are worded like the
// command layer's other argument faults ("invalid type: …, expected …", "missing field `…`").
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace korvane::hub::report_pdf {

using Json = base::json::Json;

// The nearest 32-bit float; magnitudes beyond the float range become infinities (a plain cast
// would be undefined there).
float to_f32(double value);

base::Result<float> read_f32(const Json& value);
// A non-negative integer up to 2^64 - 1; no fraction or exponent, not even 1.0.
base::Result<std::uint64_t> read_index(const Json& value);
base::Result<std::string> read_text(const Json& value);

// One field of a record: its key and how its value is stored into the record.
template <typename T>
struct Field {
  std::string_view key;
  std::function<base::Status(const Json&, T&)> read;
};

// Reads a record from an object (present keys in the byte order of their names, unknown keys
// skipped, absent keys reported in declaration order) or from an array of exactly N values.
template <typename T, std::size_t N>
base::Result<T> read_record(const Json& value, std::string_view name, const std::array<Field<T>, N>& fields) {
  T out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // Present keys are visited in the byte order of their names, not in the order of the text.
    std::vector<const std::string*> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
    for (const std::string* key : keys) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != *key) continue;
        if (auto st = fields[i].read(value.at(*key), out); !st.ok()) return std::move(st).take_error();
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i]) return base::err(fmt::format("missing field `{}`", fields[i].key));
    return out;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    for (std::size_t i = 0; i < N && i < size; ++i)
      if (auto st = fields[i].read(value[i], out); !st.ok()) return std::move(st).take_error();
    if (size < N) return base::err(fmt::format("invalid length {}, expected struct {} with {} elements", size, name, N));
    if (size > N) return base::err(fmt::format("invalid length {}, expected fewer elements in array", size));
    return out;
  }
  return base::err(base::json::type_mismatch(value, fmt::format("struct {}", name)));
}

// A list: a JSON array whose elements are read in order; the first fault ends the reading.
template <typename T>
base::Result<std::vector<T>> read_list(const Json& value, base::Result<T> (*element)(const Json&)) {
  if (!value.is_array()) return base::err(base::json::type_mismatch(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = element(item);
    if (!r.ok()) return std::move(r).take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

// Field helpers for the common member kinds.
template <typename T>
Field<T> f32_field(std::string_view key, float T::*member) {
  return {key, [member](const Json& v, T& out) -> base::Status {
            auto r = read_f32(v);
            if (!r.ok()) return std::move(r).take_error();
            out.*member = *r;
            return {};
          }};
}

template <typename T>
Field<T> text_field(std::string_view key, std::string T::*member) {
  return {key, [member](const Json& v, T& out) -> base::Status {
            auto r = read_text(v);
            if (!r.ok()) return std::move(r).take_error();
            out.*member = std::move(*r);
            return {};
          }};
}

template <typename T, typename E>
Field<T> list_field(std::string_view key, std::vector<E> T::*member, base::Result<E> (*element)(const Json&)) {
  return {key, [member, element](const Json& v, T& out) -> base::Status {
            auto r = read_list<E>(v, element);
            if (!r.ok()) return std::move(r).take_error();
            out.*member = std::move(*r);
            return {};
          }};
}

// Unicode scalar values of valid UTF-8 text (the bytes that do not continue a character).
std::size_t count_characters(std::string_view utf8);

}  // namespace korvane::hub::report_pdf
