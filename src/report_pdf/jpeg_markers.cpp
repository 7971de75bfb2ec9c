/*
 * Finds the next marker and classifies marker codes for both the header reader and the stream
 * cleaner.
 */
#include "report_pdf/jpeg_markers.h"

#include "report_pdf/byte_reads.h"

namespace korvane::hub::report_pdf {

std::optional<JpegMarker> next_jpeg_marker(std::string_view b, std::size_t i) {
  for (;;) {
    while (i < b.size() && bytes::byte(b, i) != 0xFF) ++i;
    while (i < b.size() && bytes::byte(b, i) == 0xFF) ++i;
    // Reached when the bytes end among stray or fill bytes, or right after fill bytes with no
    // code.
    if (i >= b.size()) return std::nullopt;
    const unsigned code = bytes::byte(b, i++);
    // A zero code is a stuffed 0xFF 0x00, so the search goes on past it.
    if (code != 0) return JpegMarker{code, i};
  }
}

bool jpeg_marker_stands_alone(unsigned code) { return code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

bool jpeg_marker_starts_frame(unsigned code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

}  // namespace korvane::hub::report_pdf
