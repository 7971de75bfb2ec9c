/*
 * Builds minimal headers for each format by hand, or takes whole images from test_images, and
 * checks both the sizes read and the exact refusal text for foreign or cut data. Cases are kept in
 * tables and looped over, so each failure names its case.
 */
#include "report_pdf/image_header.h"

#include <gtest/gtest.h>

#include "report_pdf/test_images.h"

using namespace korvane::hub::report_pdf;
using namespace std::string_literals;

namespace {

// Little-endian byte strings for hand-built headers. le32 joins the low and high 16-bit halves.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Signature, 12 zero bytes, a header size of 40 at offset 14, then width and height at 18 and 22,
// and padding to 34 bytes. Casting a negative int keeps its two's-complement bits, so bmp(5, -6)
// builds a top-down file.
std::string bmp(int w, int h) { return "BM"s + std::string(12, '\0') + le32(40) + le32(static_cast<unsigned>(w)) + le32(static_cast<unsigned>(h)) + std::string(8, '\0'); }

std::string webp(const std::string& chunk, const std::string& body) {
  // RIFF, a size the reader ignores, WEBP, the chunk type at 12, its length, the body from offset
  // 20, then 16 zero bytes so the 30-byte minimum is always met.
  return "RIFF"s + le32(100) + "WEBP" + chunk + le32(static_cast<unsigned>(body.size())) + body + std::string(16, '\0');
}

}  // namespace

TEST(ImageHeader, ReadsTheSizeOfEachFormat) {
  // At offset 20: three tag bytes, the start code at 23 to 25, then width 640 at 26 and height 480
  // at 28.
  std::string vp8 = "\x00\x00\x00\x9d\x01\x2a"s + le16(640) + le16(480);
  // Both values are stored minus one: 319 | 199<<14.
  std::uint32_t bits = (320 - 1) | ((200 - 1) << 14);
  std::string vp8l = "\x2f"s + le32(bits);
  // Four flag bytes, then 0x00031F = 799 at offset 24 and 0x0001DF = 479 at offset 27.
  std::string vp8x = std::string(4, '\0') + "\x1f\x03\x00"s + "\xdf\x01\x00"s;  // 800 - 1, 480 - 1
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t w, h;
  } cases[] = {
      {"png", test_images::png_image(7, 3, 0), 7, 3},
      {"png header", test_images::png_header_only(4001, 4000), 4001, 4000},
      {"jpeg", test_images::jpeg_image(33, 17), 33, 17},
      {"gif", "GIF89a"s + le16(12) + le16(34) + std::string(8, '\0'), 12, 34},
      {"bmp", bmp(5, 6), 5, 6},
      {"bmp top-down", bmp(5, -6), 5, 6},
      {"bmp os2", "BM"s + std::string(12, '\0') + le32(12) + le16(9) + le16(8), 9, 8},
      {"webp lossy", webp("VP8 ", vp8), 640, 480},
      {"webp lossless", webp("VP8L", vp8l), 320, 200},
      {"webp extended", webp("VP8X", vp8x), 800, 480},
  };
  // ASSERT stops the test at the first unreadable case, whose size fields would mean nothing.
  for (const auto& c : cases) {
    auto size = read_image_size(c.bytes);
    ASSERT_TRUE(size.ok()) << c.name << ": " << size.error();
    EXPECT_EQ(size->width, c.w) << c.name;
    EXPECT_EQ(size->height, c.h) << c.name;
  }
}

TEST(ImageHeader, JpegSkipsSegmentsAndFillBytesBeforeTheFrame) {
  // SOI, APP0 of 16 bytes, fill bytes, DQT, then SOF2 (progressive).
  std::string j = "\xFF\xD8\xFF\xE0\x00\x10"s + std::string(14, 'x') + "\xFF\xFF\xFF\xDB\x00\x04\x00\x00"s +
                  "\xFF\xC2\x00\x0B\x08\x01\x2C\x02\x58\x01\x01\x11\x00"s;
  // The reader passes APP0 by its length 16, skips the three 0xFF fill bytes, passes DQT of length
  // 4, and then reads SOF2.
  auto size = read_image_size(j);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size->width, 600u);
  EXPECT_EQ(size->height, 300u);
  // DHT (C4) is not a frame header.
  std::string dht = "\xFF\xD8\xFF\xC4\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\x00\x02\x00\x03\x01\x01\x11\x00"s;
  // Taken as a frame, DHT's length of 4 would be refused as a truncated frame header. Skipped, it
  // leaves SOF0 with height 2 and width 3.
  EXPECT_EQ(read_image_size(dht)->width, 3u);
}

// The stray-bytes case ends in 0xFF 0x00, which the marker search treats as data, so the bytes run
// out before any marker is found.
TEST(ImageHeader, RefusesOtherDataAndCutHeaders) {
  auto full_png = test_images::png_image(2, 2, 0);
  auto full_jpeg = test_images::jpeg_image(8, 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "unknown image format"},
      {"text", "hello world", "unknown image format"},
      {"png cut", full_png.substr(0, 20), "truncated PNG header"},
      {"png without IHDR", full_png.substr(0, 12) + "IDAT" + full_png.substr(16), "PNG file without an IHDR chunk first"},
      {"png zero", test_images::png_header_only(0, 5), "the PNG header gives a zero width or height"},
      {"png huge", test_images::png_header_only(0x80000000u, 1), "PNG dimensions out of range"},
      {"jpeg cut", full_jpeg.substr(0, 4), "JPEG file ends before its frame header"},
      {"jpeg scan first", "\xFF\xD8\xFF\xDA\x00\x02"s, "JPEG file without a frame header"},
      {"jpeg stray bytes only", "\xFF\xD8\x00\x00\xFF\x00"s, "JPEG file ends before its frame header"},
      {"jpeg bad length", "\xFF\xD8\xFF\xE0\x00\x01"s, "JPEG segment with an invalid length"},
      {"gif cut", "GIF89a\x01"s, "truncated GIF header"},
      {"bmp cut", "BM\x00"s, "truncated BMP header"},
      {"bmp negative width", bmp(-5, 6), "BMP dimensions out of range"},
      {"webp unknown", webp("ALPH", std::string(10, '\0')), "WebP file with an unknown first chunk"},
  };
  for (const auto& c : cases) {
    auto size = read_image_size(c.bytes);
    ASSERT_FALSE(size.ok()) << c.name;
    // Each refusal is matched by its exact text, so any change to a message in image_header.cpp
    // must be made here too.
    EXPECT_EQ(size.error(), c.reason) << c.name;
  }
}
