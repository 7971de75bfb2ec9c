#include "report_pdf/record_reader.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace korvane::hub::report_pdf {

float to_f32(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  // Halfway between FLT_MAX and the next power of two rounds to infinity (FLT_MAX is odd).
  const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (magnitude >= overflow) return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  if (magnitude > static_cast<double>(FLT_MAX)) return value > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(value);
}

base::Result<float> read_f32(const Json& value) {
  // Every 64-bit integer lies inside the float range: a direct conversion rounds once.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  if (value.is_number_float()) return to_f32(value.get<double>());
  return base::err(base::json::type_mismatch(value, "f32"));
}

base::Result<std::uint64_t> read_index(const Json& value) { return base::json::read_u64(value); }

base::Result<std::string> read_text(const Json& value) { return base::json::read_string(value); }

std::size_t count_characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace korvane::hub::report_pdf
