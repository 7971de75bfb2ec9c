#pragma once
// Millimetres to points and grey levels, as both PDF writers compute them: every product and sum
// in 32-bit float arithmetic.
#include <cmath>
#include <cstdint>

namespace korvane::hub::report_pdf {

// 72 / 25.4 as a 32-bit float.
inline constexpr float kPointsPerMm = 2.8346457f;

inline float mm_to_pt(float mm) { return mm * kPointsPerMm; }

// round(255 × clamp(gray, 0, 1)), halves away from zero.
inline std::uint8_t grey_level(float gray) {
  float clamped = std::fmin(1.0f, std::fmax(0.0f, gray));
  return static_cast<std::uint8_t>(std::lround(255.0f * clamped));
}

// Closed ranges; −0 counts as 0, NaN is never inside.
inline bool within(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace korvane::hub::report_pdf
