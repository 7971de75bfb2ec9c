/*
 * Decodes a PNG file in memory into a cairo image surface, in two stages. check_png_chunks walks
 * the chunk structure from the raw bytes, so that a chunk claiming more data than follows is
 * refused before libpng runs. decode then drives libpng over a Source cursor. Its transforms turn
 * every format into 8-bit RGB with a fourth byte, and the row callbacks rewrite each row in place
 * as cairo pixel words, straight into the surface's memory. libpng errors leave decode through
 * longjmp to the setjmp in decode, carrying their text in the ErrorState shared with on_error.
 */
#include "report_pdf/png_read.h"

#include <cairo.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/url_text.h"
#include "report_pdf/byte_reads.h"

namespace korvane::hub::report_pdf {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::uint32_t kMaxChunkLength = 0x7fffffffu;
// No chunk of a picture file of at most 8 MiB, nor any metadata it expands to, is larger.
constexpr png_alloc_size_t kMaxChunkAllocation = 8u << 20;

using bytes::be32;

// Arbitrary bytes never reach the message: with a type of four letters the message reads "the PNG
// chunk IDAT ...", and any other type gives "the PNG chunk with an invalid type ...".
std::string chunk_name(std::string_view type) {
  for (char c : type)
    if (!base::url_text::is_ascii_alpha(c)) return "with an invalid type";
  return std::string(type);
}

struct ErrorState {
  std::jmp_buf jump;
  char message[256];
};

// libpng's error handler must not return; the text is cut to 255 characters and control goes back
// to decode's setjmp.
[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* err = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(err->message, sizeof err->message, "%s", text ? text : "PNG error");
  std::longjmp(err->jump, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

// at never exceeds size, so the subtraction cannot wrap; a short read raises a libpng error rather
// than reading past the buffer.
void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->size - src->at < length) png_error(png, "the PNG data ends early");
  std::memcpy(out, src->data + src->at, length);
  src->at += length;
}

// Rounded division of alpha × colour by 255: alpha 128 and colour 255 give t = 32768, then (32768
// + 128) >> 8 = 128.
std::uint8_t premultiplied(unsigned alpha, unsigned colour) {
  unsigned t = alpha * colour + 0x80;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// R, G, B, A bytes into cairo's native-endian premultiplied ARGB words.
void to_argb32(png_structp, png_row_infop row, png_bytep data) {
  // Rows are rewritten in place, four bytes per pixel. Alpha 0 leaves the pixel all zero, and
  // alpha 255 skips the multiplication.
  for (png_size_t i = 0; i + 4 <= row->rowbytes; i += 4) {
    unsigned char* p = data + i;
    const unsigned a = p[3];
    std::uint32_t pixel = 0;
    if (a == 0xff) pixel = 0xffu << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    else if (a != 0)
      pixel = a << 24 | std::uint32_t{premultiplied(a, p[0])} << 16 | std::uint32_t{premultiplied(a, p[1])} << 8 |
              premultiplied(a, p[2]);
    std::memcpy(p, &pixel, 4);
  }
}

// R, G, B and a filler byte into cairo's native-endian xRGB words.
void to_rgb24(png_structp, png_row_infop row, png_bytep data) {
  for (png_size_t i = 0; i + 4 <= row->rowbytes; i += 4) {
    unsigned char* p = data + i;
    std::uint32_t pixel = 0xffu << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(p, &pixel, 4);
  }
}

// Metadata that a report never draws: skipped without being read into memory.
constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0hIST\0tIME\0pCAL\0sCAL\0sTER\0dSIG";

// No object with a destructor lives in this frame: longjmp may leave it at any point.
bool decode(Source* src, cairo_surface_t** out, ErrorState* err) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, on_error, on_warning);
  if (!png) {
    std::snprintf(err->message, sizeof err->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // volatile, because these are assigned after setjmp and their values must hold when longjmp
  // returns to the cleanup branch.
  cairo_surface_t* volatile surface = nullptr;
  png_bytep* volatile rows = nullptr;
  if (setjmp(err->jump)) {
    // info is null when its creation failed, and libpng takes a null pointer for it then.
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::free(rows);
    if (surface) cairo_surface_destroy(surface);
    return false;
  }
  // Checked only after setjmp, so that png is destroyed on the error path too.
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, src, read_bytes);
  // Any chunk or metadata allocation above 8 MiB fails as a libpng error.
  png_set_chunk_malloc_max(png, kMaxChunkAllocation);
  // The list holds 12 four-letter names, each followed by a NUL: 60 bytes, so the count is 60 / 5
  // = 12.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  // Everything becomes 8-bit RGB with a fourth byte: alpha where the picture has transparency.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (depth < 8) png_set_packing(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Pictures without alpha get a 0xff fourth byte, so every row is four bytes per pixel.
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  // Read again after png_read_update_info, so the check below sees the format after the
  // transforms.
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (depth != 8 || (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA))
    png_error(png, "unsupported PNG pixel format");
  const bool alpha = colour == PNG_COLOR_TYPE_RGB_ALPHA;
  // Runs on each row after libpng's own transforms, turning the bytes into the layout of the
  // chosen cairo format.
  png_set_read_user_transform_fn(png, alpha ? to_argb32 : to_rgb24);

  surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, static_cast<int>(width),
                                       static_cast<int>(height));
  // Catches an invalid size or an allocation failure, reported as cairo's text.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    png_error(png, cairo_status_to_string(cairo_surface_status(surface)));
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (!rows) png_error(png, "out of memory");
  // Every row pointer points into the surface at its stride, so libpng decodes straight into
  // cairo's pixels with no second buffer.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + y * stride;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::free(rows);
  // Tells cairo that its pixels were written outside its own drawing calls.
  cairo_surface_mark_dirty(surface);
  *out = surface;
  return true;
}

}  // namespace

base::Status check_png_chunks(std::string_view b) {
  if (b.substr(0, kSignature.size()) != kSignature) return base::err("not a PNG file");
  std::size_t at = kSignature.size();
  for (;;) {
    const std::size_t left = b.size() - at;
    // The walk reached the end of the bytes without meeting IEND.
    if (left == 0) return base::err("the PNG data ends before its IEND chunk");
    if (left < 8) return base::err("the PNG data ends inside a chunk header");
    const std::uint32_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (length > kMaxChunkLength) return base::err(fmt::format("the PNG chunk {} has an invalid length", chunk_name(type)));
    // Data and CRC must follow in full.
    const std::size_t follow = left - 8;
    // The 4 counts the CRC. With 33 header bytes and then a chunk header claiming 2147483647
    // bytes, left is 8 and follow is 0, so the chunk is refused. Because a chunk is accepted only
    // when all of it fits, at never passes the end of the bytes.
    if (std::uint64_t{length} + 4 > follow)
      return base::err(fmt::format("the PNG chunk {} claims {} bytes, but {} follow", chunk_name(type), length,
                                   follow < 4 ? 0 : follow - 4));
    // 12 bytes cover the length, type and CRC fields.
    at += 12 + std::size_t{length};
    if (type == "IEND") return {};
  }
}

base::Result<cairo_surface_t*> read_png(std::string_view bytes) {
  if (auto st = check_png_chunks(bytes); !st.ok()) return std::move(st).take_error();
  Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  ErrorState err;
  // Empty until libpng reports an error, which lets the fallback text below be chosen.
  err.message[0] = '\0';
  cairo_surface_t* surface = nullptr;
  if (!decode(&src, &surface, &err)) return base::err(err.message[0] ? std::string(err.message) : "corrupt PNG data");
  return surface;
}

}  // namespace korvane::hub::report_pdf
