#pragma once
// How libjpeg finds its way from one JPEG segment to the next. The image header reader and the
// stream cleaner both walk a file with it, so that they agree on every file.
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane::hub::report_pdf {

struct JpegMarker {
  unsigned code = 0;
  std::size_t after = 0;  // the offset just past the code: a segment's length field
};

// The next marker at or after `from`, as libjpeg looks for it: any byte but 0xFF is skipped, so
// are the 0xFF fill bytes before the code, and 0xFF 0x00 is no marker but two more stray bytes.
// Nothing when the bytes end first.
std::optional<JpegMarker> next_jpeg_marker(std::string_view bytes, std::size_t from);

// SOI, TEM and RST0 to RST7 have no length and no segment.
bool jpeg_marker_stands_alone(unsigned code);

// SOF0 to SOF15; C4 (DHT), C8 (JPG) and CC (DAC) share the range but are not frames.
bool jpeg_marker_starts_frame(unsigned code);

}  // namespace korvane::hub::report_pdf
