#pragma once
// Decodes a JPEG file with libjpeg to prove it sound, keeping no pixels. libjpeg's fatal errors
// come back as results (its error exit jumps out of the decoder), never as an abort.
#include <string_view>

#include "base/result.h"

namespace korvane::hub::report_pdf {

struct JpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK
};

base::Result<JpegInfo> check_jpeg(std::string_view bytes);

}  // namespace korvane::hub::report_pdf
