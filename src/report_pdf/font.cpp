/*
 * Gives the font bytes built into the program by forwarding to the generated function in detail.
 */
#include "report_pdf/font.h"

namespace korvane::hub::report_pdf {

namespace detail {
std::span<const std::uint8_t> embedded_font_bytes();  // generated from font/
}

std::span<const std::uint8_t> embedded_font_bytes() { return detail::embedded_font_bytes(); }

}  // namespace korvane::hub::report_pdf
