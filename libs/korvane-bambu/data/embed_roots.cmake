# Writes the DER bytes of the given PEM certificates (PEMS, separated by "|", in root order) into
# a C++ source (OUT) that defines korvane::bambu::detail::embedded_root_ders().
string(REPLACE "|" ";" pems "${PEMS}")
set(arrays "")
set(views "")
set(index 0)
foreach(pem IN LISTS pems)
  math(EXPR index "${index} + 1")
  set(der "${OUT}.root${index}.der")
  execute_process(
    COMMAND ${OPENSSL} x509 -in ${pem} -outform DER -out ${der}
    RESULT_VARIABLE rc ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot convert ${pem} to DER: ${stderr}")
  endif()
  file(READ ${der} hex HEX)
  file(REMOVE ${der})
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Twelve bytes a line (CMake's regular expressions have no repeat counts).
  set(twelve "0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,")
  string(REGEX REPLACE "(${twelve})" "\\1\n    " bytes "${bytes}")
  get_filename_component(pem_name ${pem} NAME)
  string(APPEND arrays "// ${pem_name}, ${size} bytes\nconstexpr std::uint8_t root_${index}[] = {\n    ${bytes}};\n\n")
  string(APPEND views "root_${index}, ")
endforeach()

file(WRITE ${OUT}.tmp "// Generated from libs/korvane-bambu/data/*.pem by data/embed_roots.cmake; do not edit.
#include <cstdint>
#include <span>

namespace korvane::bambu::detail {

std::span<const std::span<const std::uint8_t>> embedded_root_ders();

namespace {

${arrays}constexpr std::span<const std::uint8_t> roots[] = {${views}};

}  // namespace

std::span<const std::span<const std::uint8_t>> embedded_root_ders() { return roots; }

}  // namespace korvane::bambu::detail
")
file(RENAME ${OUT}.tmp ${OUT})
