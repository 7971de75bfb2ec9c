// Reads arbitrary bytes as a report picture: the header reader, then the PNG and JPEG decoders
// behind the pixel limit. None may abort; a size that is read is never zero; a JPEG the decoder
// accepts has the size the header reader reads; its DCT data is never longer than the file and
// decodes to the same size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "report_pdf/image_header.h"
#include "report_pdf/jpeg_check.h"
#include "report_pdf/render.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto header = korvane::hub::report_pdf::read_image_size(bytes);
  if (header.ok()) check(header->width > 0 && header->height > 0);
  else check(!header.error().empty());
  for (auto format : {korvane::hub::report_pdf::ImageFormat::Png, korvane::hub::report_pdf::ImageFormat::Jpeg}) {
    korvane::hub::report_pdf::ReportImage image{format, korvane::base::base64_encode(bytes)};
    auto decoded = korvane::hub::report_pdf::decode_report_image(image);
    if (decoded.ok()) {
      check(header.ok());
      check(static_cast<std::uint32_t>((*decoded)->width()) == header->width);
      check(static_cast<std::uint32_t>((*decoded)->height()) == header->height);
    } else {
      check(!decoded.error().empty());
    }
  }
  if (auto jpeg = korvane::hub::report_pdf::check_jpeg(bytes); jpeg.ok()) {
    check(header.ok() && header->width == static_cast<std::uint32_t>(jpeg->width) &&
          header->height == static_cast<std::uint32_t>(jpeg->height));
    check(jpeg->dct.size() <= bytes.size());
    auto again = korvane::hub::report_pdf::check_jpeg(jpeg->dct);
    check(again.ok() && again->width == jpeg->width && again->height == jpeg->height && again->dct == jpeg->dct);
  }
  return 0;
}
