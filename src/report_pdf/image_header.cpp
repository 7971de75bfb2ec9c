/*
 * Picks the image format from the file's leading signature bytes and reads the width and height
 * from that format's header with the byte_reads helpers. Each format reader checks that it has as
 * many bytes as it reads before reading. Every size passes through sized, which turns a zero width
 * or height into an error naming the format. The JPEG reader finds segments with the same marker
 * search the stream cleaner uses, and it stops at the first frame header.
 */
#include "report_pdf/image_header.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "report_pdf/byte_reads.h"
#include "report_pdf/jpeg_markers.h"

namespace korvane::hub::report_pdf {

namespace {

using namespace bytes;

// substr clamps to the string's end, so a b shorter than magic compares unequal.
bool starts_with(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

base::Result<ImageSize> sized(std::uint32_t w, std::uint32_t h, std::string_view kind) {
  if (w == 0 || h == 0) return base::err(fmt::format("the {} header gives a zero width or height", kind));
  return ImageSize{w, h};
}

base::Result<ImageSize> png_size(std::string_view b) {
  // Signature, then IHDR must be the first chunk: length 13, type, width, height.
  if (b.size() < 24) return base::err("truncated PNG header");
  // Offset 8 holds the first chunk's length and offset 12 its type; width and height follow at 16
  // and 20.
  if (b.substr(12, 4) != "IHDR" || be32(b, 8) != 13) return base::err("PNG file without an IHDR chunk first");
  std::uint32_t w = be32(b, 16), h = be32(b, 20);
  // Values above 2^31−1 are refused before the zero check in sized.
  if (w > 0x7fffffffu || h > 0x7fffffffu) return base::err("PNG dimensions out of range");
  return sized(w, h, "PNG");
}

// Stray bytes before a marker are skipped as libjpeg skips them, so that a file libjpeg shows is
// never refused here.
base::Result<ImageSize> jpeg_size(std::string_view b) {
  // The search starts just past the SOI marker at offset 0.
  std::size_t i = 2;
  for (;;) {
    auto marker = next_jpeg_marker(b, i);
    if (!marker) return base::err("JPEG file ends before its frame header");
    i = marker->after;
    if (jpeg_marker_stands_alone(marker->code)) continue;
    // EOI or SOS before any frame header means the size can never be found.
    if (marker->code == 0xD9 || marker->code == 0xDA) return base::err("JPEG file without a frame header");
    if (i + 2 > b.size()) return base::err("JPEG file ends before its frame header");
    std::uint32_t length = be16(b, i);
    if (length < 2) return base::err("JPEG segment with an invalid length");
    if (jpeg_marker_starts_frame(marker->code)) {
      if (length < 8 || i + 7 > b.size()) return base::err("truncated JPEG frame header");
      // After the length field come the precision (i+2), the height (i+3) and the width (i+5), so
      // the width is read from the later offset. In the test, 08 01 2C 02 58 gives height 0x012C =
      // 300 and width 0x0258 = 600.
      return sized(be16(b, i + 5), be16(b, i + 3), "JPEG");
    }
    // The length counts its own two bytes, so this lands just past the segment, where the next
    // marker search begins.
    i += length;
  }
}

base::Result<ImageSize> gif_size(std::string_view b) {
  if (b.size() < 10) return base::err("truncated GIF header");
  return sized(le16(b, 6), le16(b, 8), "GIF");
}

base::Result<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 18) return base::err("truncated BMP header");
  std::uint32_t header = le32(b, 14);
  // A header size of 12 is the only case with 16-bit sizes at 18 and 20. Any other size must be at
  // least 40 and gives 32-bit sizes at 18 and 22.
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    if (b.size() < 22) return base::err("truncated BMP header");
    return sized(le16(b, 18), le16(b, 20), "BMP");
  }
  if (header < 40 || b.size() < 26) return base::err("truncated BMP header");
  auto w = static_cast<std::int32_t>(le32(b, 18));
  auto h = static_cast<std::int32_t>(le32(b, 22));  // negative: rows stored top-down
  // A negative height means top-down rows, but INT32_MIN has no positive value for std::abs, so it
  // is refused along with a width that is not positive.
  if (w <= 0 || h == INT32_MIN) return base::err("BMP dimensions out of range");
  return sized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(std::abs(h)), "BMP");
}

base::Result<ImageSize> webp_size(std::string_view b) {
  if (b.size() < 30) return base::err("truncated WebP header");
  auto chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (byte(b, 23) != 0x9D || byte(b, 24) != 0x01 || byte(b, 25) != 0x2A) return base::err("WebP frame without its start code");
    // Only the low 14 bits of each 16-bit field are kept.
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF, "WebP");
  }
  if (chunk == "VP8L") {
    if (byte(b, 20) != 0x2F) return base::err("lossless WebP without its signature");
    std::uint32_t bits = le32(b, 21);
    // Width−1 sits in bits 0–13 and height−1 in bits 14–27. For example, 319 | 199<<14 reads as
    // 320 × 200.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, "WebP");
  }
  // The canvas width−1 and height−1 are 24-bit values at offsets 24 and 27.
  if (chunk == "VP8X") return sized(le24(b, 24) + 1, le24(b, 27) + 1, "WebP");
  return base::err("WebP file with an unknown first chunk");
}

}  // namespace

base::Result<ImageSize> read_image_size(std::string_view b) {
  // Signatures are tried in order. WebP also needs the WEBP form type at offset 8, and the length
  // check guards that read.
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return png_size(b);
  if (starts_with(b, "\xFF\xD8")) return jpeg_size(b);
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return gif_size(b);
  if (starts_with(b, "BM")) return bmp_size(b);
  if (starts_with(b, "RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return webp_size(b);
  return base::err("unknown image format");
}

}  // namespace korvane::hub::report_pdf
