#pragma once
// Decodes a JPEG file with libjpeg to prove it sound, keeping no pixels. libjpeg's fatal errors
// come back as results (its error exit jumps out of the decoder), never as an abort. What is
// decoded is the DCT data in the form the PDF writer embeds, so what is drawn is what was checked.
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
  // The file's stream without what decoders skip and the PDF writer refuses (fill bytes before a
  // marker, stray bytes between segments) and without what follows its end-of-image marker.
  std::string dct;
};

// More scans than any encoder writes; each costs a pass over the whole picture.
inline constexpr int kMaxJpegScans = 300;

// Refused besides what libjpeg refuses: arithmetic coding (PDF readers know only Huffman-coded
// DCT data) and more than kMaxJpegScans scans.
base::Result<JpegInfo> check_jpeg(std::string_view bytes);

}  // namespace korvane::hub::report_pdf
