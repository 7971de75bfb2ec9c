#pragma once
// Width and height of an image file from its first bytes, without decoding it: PNG, JPEG, GIF,
// BMP and WebP. Anything else, or a header cut short, is refused with a short reason.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::report_pdf {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

base::Result<ImageSize> read_image_size(std::string_view bytes);

}  // namespace korvane::hub::report_pdf
