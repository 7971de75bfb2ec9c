/*
 * Tests read_png against cairo's own PNG reader and tests the chunk walk. The first test encodes
 * 7×5 pictures in six formats and requires the same cairo format, size and pixel bytes as cairo's
 * reader gives. The second test builds damaged or unusual files from a valid picture. Each damaged
 * file must fail check_png_chunks with the expected message prefix, and read_png must report that
 * same message, which shows libpng never ran. Helpers build chunks with CRCs by hand, write PNGs
 * with libpng's simplified interface, and copy surface pixels without the padding at the end of
 * each row.
 */
#include "report_pdf/png_read.h"

#include <cairo.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_pdf/test_images.h"

using namespace korvane::hub::report_pdf;
using namespace std::string_literals;

namespace {

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The PNG CRC-32, computed bit by bit. 0u - (crc & 1u) is all ones when the low bit is set, so
    // the polynomial is applied only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  // The length counts only the data, while the CRC covers the type and the data.
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A valid PNG with `extra` inserted after its IHDR chunk.
std::string with_chunk_after_ihdr(const std::string& png, const std::string& extra) {
  // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 + 4 + 13 data + 4 CRC.
  return png.substr(0, 33) + extra + png.substr(33);
}

// Written with libpng's simplified interface, in any of its formats.
std::string write_png(int width, int height, png_uint_32 format, const std::vector<std::uint8_t>& pixels,
                      const std::vector<std::uint8_t>& colormap = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  // The first call only sizes the buffer, and the second writes into it.
  png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data());
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                        colormap.empty() ? nullptr : colormap.data()))
      << image.message;
  out.resize(size);
  return out;
}

struct CairoRead {
  std::string_view bytes;
};

// cairo's own reader, the reference for the pixels.
cairo_surface_t* cairo_png(std::string_view bytes) {
  CairoRead cursor{bytes};
  return cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* d, unsigned int n) {
        auto* r = static_cast<CairoRead*>(c);
        // A short read is reported as a read error, so truncated input fails instead of reading
        // past the view.
        if (r->bytes.size() < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(d, r->bytes.data(), n);
        r->bytes.remove_prefix(n);
        return CAIRO_STATUS_SUCCESS;
      },
      &cursor);
}

std::string surface_bytes(cairo_surface_t* s) {
  cairo_surface_flush(s);
  const int h = cairo_image_surface_get_height(s), stride = cairo_image_surface_get_stride(s);
  // Only width × 4 bytes of each row are copied, so padding up to the stride never takes part in
  // the comparison.
  const int row = cairo_image_surface_get_width(s) * 4;
  std::string out;
  for (int y = 0; y < h; ++y)
    out.append(reinterpret_cast<const char*>(cairo_image_surface_get_data(s)) + y * stride, static_cast<std::size_t>(row));
  return out;
}

}  // namespace

TEST(PngRead, PixelsAsCairoReadsThem) {
  std::vector<std::uint8_t> grey, grey_alpha, rgba, rgb16, indices;
  // 35 pixels, with values i × 7 up to 238, so every value fits a byte.
  for (int i = 0; i < 7 * 5; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 7);
    grey.push_back(v);
    grey_alpha.insert(grey_alpha.end(), {v, static_cast<std::uint8_t>(255 - v)});
    // Alpha is 128 on two pixels of every three, which exercises the premultiplication.
    rgba.insert(rgba.end(), {v, static_cast<std::uint8_t>(v / 2), 200, static_cast<std::uint8_t>(i % 3 ? 128 : 255)});
    rgb16.insert(rgb16.end(), {v, 0x12, 0x80, 0x34, static_cast<std::uint8_t>(255 - v), 0x56});  // 16-bit, host order
    indices.push_back(static_cast<std::uint8_t>(i % 3));
  }
  // Three entries of four bytes, so colormap_entries is 12 / 4 = 3; the second entry's alpha of 90
  // brings a tRNS chunk into play.
  const std::vector<std::uint8_t> palette = {255, 0, 0, 255, 0, 255, 0, 90, 0, 0, 255, 0};  // RGBA entries
  struct Case {
    const char* name;
    std::string png;
  } cases[] = {
      {"rgb", korvane::hub::report_pdf::test_images::png_image(7, 5, 90, 200)},
      {"grey", write_png(7, 5, PNG_FORMAT_GRAY, grey)},
      {"grey and alpha", write_png(7, 5, PNG_FORMAT_GA, grey_alpha)},
      {"rgba", write_png(7, 5, PNG_FORMAT_RGBA, rgba)},
      {"16-bit rgb", write_png(7, 5, PNG_FORMAT_LINEAR_RGB, std::vector<std::uint8_t>(rgb16))},
      {"palette with transparency", write_png(7, 5, PNG_FORMAT_RGBA_COLORMAP, indices, palette)},
  };
  for (const auto& c : cases) {
    auto ours = read_png(c.png);
    ASSERT_TRUE(ours.ok()) << c.name << ": " << ours.error();
    cairo_surface_t* reference = cairo_png(c.png);
    ASSERT_EQ(cairo_surface_status(reference), CAIRO_STATUS_SUCCESS) << c.name;
    // A picture without transparency must come out RGB24 and one with transparency ARGB32, just as
    // cairo reads it.
    EXPECT_EQ(cairo_image_surface_get_format(*ours), cairo_image_surface_get_format(reference)) << c.name;
    EXPECT_EQ(cairo_image_surface_get_width(*ours), 7) << c.name;
    EXPECT_EQ(cairo_image_surface_get_height(*ours), 5) << c.name;
    EXPECT_EQ(surface_bytes(*ours), surface_bytes(reference)) << c.name;
    cairo_surface_destroy(*ours);
    cairo_surface_destroy(reference);
  }
}

// A chunk can never claim more than the file holds: the picture is refused before libpng starts,
// which would allocate the claimed size first.
TEST(PngRead, ChunkStructureIsWalkedFirst) {
  const std::string png = korvane::hub::report_pdf::test_images::png_image(4, 3, 50);
  const std::string header = png.substr(0, 33);  // signature and IHDR
  struct Case {
    const char* name;
    std::string bytes;
    const char* fault;  // null: reads
  } cases[] = {
      {"41 bytes claiming 2^31 - 1", header + be32(0x7fffffff) + "tEXt",
       "the PNG chunk tEXt claims 2147483647 bytes, but 0 follow"},
      {"cut inside the data", png.substr(0, png.size() - 20), "the PNG chunk IDAT claims"},
      {"length beyond 2^31 - 1", header + be32(0x80000000u) + "IDAT" + std::string(16, 'x'),
       "the PNG chunk IDAT has an invalid length"},
      {"no IEND", png.substr(0, png.size() - 12), "the PNG data ends before its IEND chunk"},
      {"cut in a chunk header", png.substr(0, png.size() - 8), "the PNG data ends inside a chunk header"},
      {"bytes after IEND", png + "trailing", nullptr},
      {"a megabyte of text", with_chunk_after_ihdr(png, chunk("tEXt", "Comment\0"s + std::string(1 << 20, 'x'))), nullptr},
  };
  for (const auto& c : cases) {
    if (!c.fault) {
      EXPECT_TRUE(check_png_chunks(c.bytes).ok()) << c.name;
      continue;
    }
    auto st = check_png_chunks(c.bytes);
    ASSERT_FALSE(st.ok()) << c.name;
    // rfind with position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(st.error().rfind(c.fault, 0), 0u) << c.name << ": " << st.error();
    auto read = read_png(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    // An identical message means the refusal came from the walk and not from libpng.
    EXPECT_EQ(read.error(), st.error()) << c.name;
  }
  // Metadata is skipped, not read: the picture decodes as without it.
  auto with_text = read_png(with_chunk_after_ihdr(png, chunk("tEXt", "Comment\0"s + std::string(1 << 20, 'x'))));
  ASSERT_TRUE(with_text.ok()) << with_text.error();
  auto plain = read_png(png);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(surface_bytes(*with_text), surface_bytes(*plain));
  cairo_surface_destroy(*with_text);
  cairo_surface_destroy(*plain);
}
