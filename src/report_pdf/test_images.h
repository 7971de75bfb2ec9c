#pragma once
// Pictures for the PDF tests, made in memory: PNG through cairo, JPEG through libjpeg.
#include <cairo.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report_pdf/jpeg_markers.h"

namespace korvane::hub::report_pdf::test_images {

// A PNG of one grey level (or a left/right split when `right` differs).
inline std::string png_image(int width, int height, std::uint8_t grey, int right = -1) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, grey / 255.0, grey / 255.0, grey / 255.0);
  cairo_paint(cr);
  if (right >= 0) {
    cairo_set_source_rgb(cr, right / 255.0, right / 255.0, right / 255.0);
    cairo_rectangle(cr, width / 2.0, 0, width / 2.0, height);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// Encodes the rows that `fill(y, row)` writes with libjpeg; `configure` may change the defaults.
template <typename Fill, typename Configure>
std::string encode_jpeg(int width, int height, int components, J_COLOR_SPACE space, int quality, Fill fill,
                        Configure configure) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    fill(static_cast<int>(cinfo.next_scanline), row.data());
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// A colour JPEG with a smooth gradient (small files even at 16 MP).
inline std::string jpeg_image(int width, int height, int quality = 80, std::uint8_t base = 90) {
  auto fill = [&](int y, unsigned char* row) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(base + (x * 64) / width);
      row[x * 3 + 1] = static_cast<unsigned char>(base + (y * 64) / height);
      row[x * 3 + 2] = base;
    }
  };
  return encode_jpeg(width, height, 3, JCS_RGB, quality, fill, [](jpeg_compress_struct&) {});
}

// A CMYK JPEG of four quadrants (top-left, top-right, bottom-left, bottom-right), each given as
// inks 0 (none) to 255 (full). With `adobe` the file carries Adobe's marker and stores the inks
// inverted, as Adobe's programs do; `ycck` also transforms them to YCCK.
inline std::string cmyk_jpeg(int width, int height, const std::uint8_t (&inks)[4][4], bool adobe, bool ycck = false) {
  auto fill = [&](int y, unsigned char* row) {
    const int top = y < height / 2 ? 0 : 2;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        std::uint8_t ink = inks[top + (x < width / 2 ? 0 : 1)][c];
        row[x * 4 + c] = adobe ? static_cast<unsigned char>(255 - ink) : ink;
      }
  };
  auto configure = [&](jpeg_compress_struct& cinfo) {
    jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
    cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  };
  return encode_jpeg(width, height, 4, JCS_CMYK, 95, fill, configure);
}

// The same JPEG with what decoders skip put in: `fill` bytes 0xFF before every marker after the
// start of image, and `stray` bytes of 0x00 between the segments before the scan.
inline std::string jpeg_with_padding(const std::string& jpeg, int fill, int stray = 0) {
  std::string out = jpeg.substr(0, 2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length = static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]);
    out.append(static_cast<std::size_t>(stray), '\0');
    out.append(static_cast<std::size_t>(fill), '\xFF');
    if (marker == 0xDA) {  // the scan runs to the end marker
      out.append(jpeg, i, jpeg.size() - 2 - i);
      out.append(static_cast<std::size_t>(fill), '\xFF');
      out.append(jpeg, jpeg.size() - 2, 2);
      return out;
    }
    out.append(jpeg, i, 2 + length);
    i += 2 + length;
  }
  return jpeg;
}

// The same JPEG with `bytes` put in right after its first segment whose marker `at` picks,
// before the scan (after SOI when `at` picks 0xD8).
template <typename Pick>
std::string jpeg_with_bytes_after(const std::string& jpeg, Pick at, const std::string& bytes) {
  if (at(0xD8u)) return jpeg.substr(0, 2) + bytes + jpeg.substr(2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i + 1]) != 0xDA) {
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t end = i + 2 + (static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]));
    if (at(marker)) return jpeg.substr(0, end) + bytes + jpeg.substr(end);
    i = end;
  }
  return jpeg;
}

// Right after its frame header, where a decoder skips what is not a marker.
inline std::string jpeg_with_bytes_after_frame(const std::string& jpeg, const std::string& bytes) {
  return jpeg_with_bytes_after(jpeg, jpeg_marker_starts_frame, bytes);
}

// Right after its first segment of marker `code` (after SOI for 0xD8).
inline std::string jpeg_with_bytes_after_segment(const std::string& jpeg, unsigned code, const std::string& bytes) {
  return jpeg_with_bytes_after(jpeg, [code](unsigned m) { return m == code; }, bytes);
}

// A grey gradient JPEG with the options `configure` sets (arithmetic coding among them).
template <typename Configure>
std::string grey_jpeg(int width, int height, Configure configure) {
  auto fill = [&](int y, unsigned char* row) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<unsigned char>(40 + (x * 120) / width + (y * 60) / height);
  };
  return encode_jpeg(width, height, 1, JCS_GRAYSCALE, 90, fill, configure);
}

// A grey progressive JPEG of exactly `scans` scans (64 to 694), each a step that the progression
// allows: the DC scan, then each AC coefficient in a scan of its own, in more steps of successive
// approximation until the count is reached.
inline std::string progressive_jpeg(int width, int height, int scans) {
  std::vector<jpeg_scan_info> script;
  auto add = [&](int ss, int se, int ah, int al) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1;
    scan.component_index[0] = 0;
    scan.Ss = ss;
    scan.Se = se;
    scan.Ah = ah;
    scan.Al = al;
    script.push_back(scan);
  };
  add(0, 0, 0, 0);
  int extra = scans - 64;
  for (int k = 1; k < 64; ++k) {
    const int steps = std::min(extra, 10);
    extra -= steps;
    add(k, k, 0, steps);
    for (int al = steps - 1; al >= 0; --al) add(k, k, al + 1, al);
  }
  return grey_jpeg(width, height, [&](jpeg_compress_struct& cinfo) {
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  });
}

// Only the signature and IHDR of a PNG: enough for the header reader, nothing to decode.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string s = "\x89PNG\r\n\x1a\n";
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(13);
  s += "IHDR";
  be32(width);
  be32(height);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  be32(0);  // CRC, never checked by the header reader
  return s;
}

}  // namespace korvane::hub::report_pdf::test_images
