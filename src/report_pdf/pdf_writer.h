#pragma once
// The PDF writer of reports and label sheets, over cairo and FreeType: the embedded font, PNG and
// JPEG pictures, pages whose drawing space has its origin at the top-left corner in points, and a
// finished file in memory. A post-pass writes what cairo cannot: the PDF 1.7 header and an XMP
// metadata packet, and drops the document information (producer and dates).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace korvane::hub::report_pdf {

// A font read from bytes with FreeType; shared, immutable and usable from any thread.
class PdfFont {
 public:
  ~PdfFont();
  PdfFont(const PdfFont&) = delete;
  PdfFont& operator=(const PdfFont&) = delete;
  cairo_font_face_t* face() const { return face_; }

  // The bytes must outlive the font (the embedded font is static data).
  static base::Result<std::shared_ptr<PdfFont>> from_bytes(std::span<const std::uint8_t> bytes, int face_index);

 private:
  explicit PdfFont(cairo_font_face_t* face) : face_(face) {}
  cairo_font_face_t* face_;
};

// The embedded report font (face 0), loaded once per process.
base::Result<std::shared_ptr<PdfFont>> embedded_font();

// A decoded picture: one image object of the file however often it is drawn.
class PdfImage {
 public:
  ~PdfImage();
  PdfImage(const PdfImage&) = delete;
  PdfImage& operator=(const PdfImage&) = delete;
  int width() const { return width_; }
  int height() const { return height_; }
  cairo_surface_t* surface() const { return surface_; }
  bool interpolate() const { return interpolate_; }
  // A JPEG picture, embedded as its own DCT data.
  bool dct() const { return dct_; }
  // Its inks stored inverted (Adobe CMYK and YCCK): the file says so with a /Decode array.
  bool inverted() const { return inverted_; }

  // Decoded with libpng within bounds (png_read.h); the fault is the decoder's description.
  static base::Result<std::shared_ptr<PdfImage>> from_png(std::string_view bytes, bool interpolate);
  // Checked by decoding it with libjpeg; the stream that was decoded is embedded as DCT data
  // (JpegInfo::dct).
  static base::Result<std::shared_ptr<PdfImage>> from_jpeg(std::string_view bytes, bool interpolate);

 private:
  PdfImage(cairo_surface_t* surface, int width, int height, bool interpolate, bool dct = false,
           bool inverted = false)
      : surface_(surface), width_(width), height_(height), interpolate_(interpolate), dct_(dct), inverted_(inverted) {}
  cairo_surface_t* surface_;
  int width_;
  int height_;
  bool interpolate_;
  bool dct_;
  bool inverted_;
};

// DCT data that a finished file must carry as an image of its own, and how to read its inks.
struct DctPicture {
  std::string_view data;
  bool inverted = false;
};

// Grey level 0 (black) to 255 (white).
using GreyLevel = std::uint8_t;

struct RectPt {
  double x, y, w, h;
};

// One document in memory. Pages all have the size given to create(); drawing happens between
// start_page() and end_page().
class PdfDocument {
 public:
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Refuses a size that is not finite and positive.
  static base::Result<std::unique_ptr<PdfDocument>> create(double width_pt, double height_pt);

  void start_page();
  // Stretched to fill the box exactly.
  void draw_image(const PdfImage& image, double x, double y, double w, double h);
  // A straight line with butt caps, miter joins (limit 10) and no dash.
  void stroke_line(double x1, double y1, double x2, double y2, double width, GreyLevel grey);
  // One line of text starting on the baseline at (x, y), written as text. A character that the font
  // has no glyph for (U+0000 among them) is drawn as a hollow box in the same grey.
  void fill_text(const PdfFont& font, double size, double x, double y, const std::string& utf8, GreyLevel grey);
  // Every rectangle as a closed subpath of one path, filled once with the non-zero rule, so
  // overlaps stay filled.
  void fill_rects(const std::vector<RectPt>& rects, GreyLevel grey);
  // Faults of the drawing so far (cairo's description); drawing after a fault does nothing.
  base::Status status() const;
  void end_page();

  // The complete file; the writer's description on failure.
  base::Result<std::string> finish();

 private:
  PdfDocument() = default;
  static int write_chunk(void* closure, const unsigned char* data, unsigned int length);
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::string bytes_;
  // The JPEG pictures drawn, each held until the file is finished.
  std::vector<std::pair<cairo_surface_t*, bool>> dct_drawn_;
};

// Rewrites cairo's file: header %PDF-1.7, an XMP packet in the catalog, no document information,
// and a /Decode array on inverted pictures. Fails when one of `pictures` is not in the file as
// its DCT data: cairo falls back to the surface's pixels, which carry none, and a blank box must
// never pass for the picture.
base::Result<std::string> finish_pdf(std::string_view cairo_pdf, const std::vector<DctPicture>& pictures = {});

}  // namespace korvane::hub::report_pdf
