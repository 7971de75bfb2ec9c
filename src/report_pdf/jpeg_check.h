#pragma once
// Decodes a JPEG file with libjpeg to prove it sound, keeping no pixels. libjpeg's fatal errors
// come back as results (its error exit jumps out of the decoder), never as an abort. And the
// file's DCT data in the form the PDF writer embeds.
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::report_pdf {

struct JpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK
  // CMYK or YCCK with an Adobe marker: the inks are stored inverted (0 is full ink), as Adobe's
  // programs write them and readers take them.
  bool inverted = false;
};

base::Result<JpegInfo> check_jpeg(std::string_view bytes);

// The file itself, or, when it has fill bytes before a marker or stray bytes between segments
// (which decoders skip, but the PDF writer refuses), the same stream without them and without
// what follows its end-of-image marker.
std::string embeddable_jpeg(std::string_view bytes);

}  // namespace korvane::hub::report_pdf
