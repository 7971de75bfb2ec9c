#pragma once
// The one font of every PDF the program writes: Roboto Mono Regular 3.001, built into the program
// (its SHA-256 is checked at build time; the licence ships beside it in font/).
#include <cstdint>
#include <span>

namespace korvane::hub::report_pdf {

std::span<const std::uint8_t> embedded_font_bytes();

}  // namespace korvane::hub::report_pdf
