# Writes the bytes of the report font (FONT) into a C++ source (OUT) that defines
# korvane::hub::report_pdf::detail::embedded_font_bytes(). The build stops when the file's SHA-256
# is not SHA256: the program must carry exactly the font whose licence ships beside it.
file(SHA256 ${FONT} actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${FONT}: SHA-256 ${actual}, expected ${SHA256}")
endif()
file(READ ${FONT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(sixteen "0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,")
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
get_filename_component(font_name ${FONT} NAME)

file(WRITE ${OUT}.tmp "// Generated from src/report_pdf/font/${font_name} by font/embed_font.cmake; do not edit.
#include <cstdint>
#include <span>

namespace korvane::hub::report_pdf::detail {

std::span<const std::uint8_t> embedded_font_bytes();

namespace {

// ${font_name}, ${size} bytes, SHA-256 ${SHA256}
alignas(8) constexpr std::uint8_t font[] = {
    ${bytes}};

}  // namespace

std::span<const std::uint8_t> embedded_font_bytes() { return font; }

}  // namespace korvane::hub::report_pdf::detail
")
file(RENAME ${OUT}.tmp ${OUT})
