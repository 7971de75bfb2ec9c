/*
 * Draws pages through cairo's PDF surface and rewrites the output with qpdf. PNGs become cairo
 * surfaces. A JPEG gets an untouched surface of its size that carries its checked DCT stream as
 * mime data, so cairo embeds the stream itself. A document is created, and each page is opened by
 * start_page and closed by end_page; finish is called once. finish_pdf drops /Info, adds XMP
 * metadata, checks that every drawn JPEG went in as its DCT stream, marks inverted CMYK ones, and
 * writes PDF 1.7 with a deterministic ID.
 */
#include "report_pdf/pdf_writer.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

// Only std::shared_ptr from qpdf's interfaces, none of its legacy PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "base/utf8.h"
#include "report_pdf/font.h"
#include "report_pdf/jpeg_check.h"
#include "report_pdf/png_read.h"

namespace korvane::hub::report_pdf {

namespace {

// Uses cairo's own description of the status as the error text.
base::Error cairo_error(cairo_status_t status) { return base::err(cairo_status_to_string(status)); }

// FreeType's library and face live as long as cairo's font face holds them.
struct FreeTypeFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~FreeTypeFace() {
    // The face is released before the library that made it.
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

// Only its address matters: it is the key that attaches the FreeTypeFace to cairo's font face.
const cairo_user_data_key_t kFaceKey{};

// cairo calls this when the font face's last reference goes, and FreeType is freed with it.
void destroy_face(void* data) { delete static_cast<FreeTypeFace*>(data); }

// Maps 0 to 255 onto cairo's 0 to 1 range; for example, 128 gives about 0.502.
double level_value(GreyLevel grey) { return static_cast<double>(grey) / 255.0; }

// Stored as the catalog's /Metadata stream by finish_pdf. It states only the document's format.
constexpr const char* kXmpPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "   <dc:format>application/pdf</dc:format>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"r\"?>";

// cairo ends a text at its first NUL byte, even when given the length, and refuses a whole text
// with a noncharacter (U+FDD0 to U+FDEF, U+nFFFE, U+nFFFF) as invalid UTF-8. None of them has a
// glyph in the font, nor has U+0001: it stands in their place, gets the same box, and the rest of
// the line is drawn. Bytes that do not decode are left for cairo to refuse.
std::string drawable_text(std::string_view utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = base::next_code_point(utf8, at, code_point);
    // A byte that does not decode is copied as it is, and the scan moves on by one byte.
    if (length == 0) {
      shown.push_back(utf8[at++]);
      continue;
    }
    // The mask catches the last two code points of every plane, for example U+1FFFE and U+10FFFF.
    const bool noncharacter = (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
    if (code_point == 0 || noncharacter) shown.push_back('\x01');
    else shown.append(utf8.substr(at, length));
    at += length;
  }
  return shown;
}

// Names compare with their leading slash, as in "/Image".
bool is_name(QPDFObjectHandle value, const char* name) { return value.isName() && value.getName() == name; }

// Finds each picture's DCT data among the file's images; an inverted one gets /Decode [1 0 ...],
// which tells readers that 0 is full ink.
base::Status mark_dct_pictures(QPDF& pdf, const std::vector<DctPicture>& pictures) {
  // One flag per picture, set when any DCT image stream in the file has exactly its bytes.
  std::vector<bool> found(pictures.size(), false);
  for (auto& object : pdf.getAllObjects()) {
    if (!object.isStream()) continue;
    auto dict = object.getDict();
    if (!is_name(dict.getKey("/Subtype"), "/Image") || !is_name(dict.getKey("/Filter"), "/DCTDecode")) continue;
    // Raw data, not decoded: a DCTDecode stream holds the JPEG bytes themselves, which are what
    // cairo was given as mime data.
    auto raw = object.getRawStreamData();
    std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // Compared byte for byte, so identical pictures all match the same stream.
      if (pictures[i].data != data) continue;
      found[i] = true;
      // Only a DeviceCMYK image gets the reversed ranges; any other colour space keeps the
      // default.
      if (pictures[i].inverted && is_name(dict.getKey("/ColorSpace"), "/DeviceCMYK"))
        dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
    }
  }
  // A single picture with no matching stream fails the whole document.
  for (bool f : found)
    if (!f) return base::err("a JPEG picture was not embedded as its DCT data");
  return {};
}

}  // namespace

// ---- font ----

PdfFont::~PdfFont() { cairo_font_face_destroy(face_); }

// Each call starts its own FreeType library for its one face. FreeType reads `bytes` in place, so
// they must outlive the font.
base::Result<std::shared_ptr<PdfFont>> PdfFont::from_bytes(std::span<const std::uint8_t> bytes, int face_index) {
  auto holder = std::make_unique<FreeTypeFace>();
  if (FT_Init_FreeType(&holder->library) != 0) return base::err("FreeType could not be started");
  if (FT_New_Memory_Face(holder->library, bytes.data(), static_cast<FT_Long>(bytes.size()), face_index, &holder->face) != 0)
    return base::err("the font data cannot be read");
  if (!FT_IS_SCALABLE(holder->face)) return base::err("the font has no outlines");
  if (FT_Select_Charmap(holder->face, FT_ENCODING_UNICODE) != 0) return base::err("the font has no Unicode character map");
  // Load flags 0 leave glyph loading at its defaults.
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(holder->face, 0);
  // The holder still owns FreeType here, so leaving the function frees it.
  if (auto st = cairo_font_face_status(face); st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return cairo_error(st);
  }
  // If attaching fails, cairo has not taken the holder, so the holder still frees FreeType on
  // return.
  if (auto st = cairo_font_face_set_user_data(face, &kFaceKey, holder.get(), destroy_face); st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return cairo_error(st);
  }
  holder.release();  // now owned by the font face
  return std::shared_ptr<PdfFont>(new PdfFont(face));
}

// Loaded on the first call only. A failure is kept too, and every later caller gets the same
// result.
base::Result<std::shared_ptr<PdfFont>> embedded_font() {
  // cairo guards the face with its own lock, so one loaded font serves every rendering thread.
  static const base::Result<std::shared_ptr<PdfFont>> font = PdfFont::from_bytes(embedded_font_bytes(), 0);
  return font;
}

// ---- images ----

PdfImage::~PdfImage() { cairo_surface_destroy(surface_); }

// The surface read_png returns gives the image its size.
base::Result<std::shared_ptr<PdfImage>> PdfImage::from_png(std::string_view bytes, bool interpolate) {
  auto surface = read_png(bytes);
  if (!surface.ok()) return std::move(surface).take_error();
  int w = cairo_image_surface_get_width(*surface), h = cairo_image_surface_get_height(*surface);
  return std::shared_ptr<PdfImage>(new PdfImage(*surface, w, h, interpolate));
}

base::Result<std::shared_ptr<PdfImage>> PdfImage::from_jpeg(std::string_view bytes, bool interpolate) {
  // Checks and cleans the stream first; its dct form is what gets embedded.
  auto info = check_jpeg(bytes);
  if (!info.ok()) return std::move(info).take_error();
  const std::string& data = info->dct;
  // The pixels are never drawn: the PDF takes the DCT data. The surface only carries the size
  // (its memory is zero pages that nothing touches); finish_pdf proves the data went in.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, info->width, info->height);
  if (auto st = cairo_surface_status(surface); st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return cairo_error(st);
  }
  // cairo frees the mime data with std::free when it lets go of it, so the copy must come from
  // malloc.
  auto* copy = static_cast<unsigned char*>(std::malloc(data.size()));
  if (!copy) {
    cairo_surface_destroy(surface);
    return cairo_error(CAIRO_STATUS_NO_MEMORY);
  }
  std::memcpy(copy, data.data(), data.size());
  auto st = cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG, copy, data.size(), std::free, copy);
  if (st != CAIRO_STATUS_SUCCESS) {
    // When attaching fails, cairo has not taken the copy, so it is freed here.
    std::free(copy);
    cairo_surface_destroy(surface);
    return cairo_error(st);
  }
  // Flagged as carried by DCT data, and as inverted for an Adobe CMYK file.
  return std::shared_ptr<PdfImage>(new PdfImage(surface, info->width, info->height, interpolate, true, info->inverted));
}

// ---- document ----

PdfDocument::~PdfDocument() {
  // cr_ and surface_ are null after finish. Each surface in dct_drawn_ holds the reference
  // draw_image took for it.
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
  for (auto& [picture, inverted] : dct_drawn_) cairo_surface_destroy(picture);
}

// cairo's write callback appends to bytes_. An allocation failure is reported to cairo as a write
// error instead of throwing through C code.
int PdfDocument::write_chunk(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<PdfDocument*>(closure)->bytes_.append(reinterpret_cast<const char*>(data), length);
  } catch (const std::exception&) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

base::Result<std::unique_ptr<PdfDocument>> PdfDocument::create(double width_pt, double height_pt) {
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || width_pt <= 0 || height_pt <= 0)
    return base::err("invalid page size");
  std::unique_ptr<PdfDocument> doc(new PdfDocument());
  // The lambda adapts write_chunk to cairo's callback type. doc.get() is the closure, and the
  // unique_ptr keeps the document at that address while the surface lives.
  doc->surface_ = cairo_pdf_surface_create_for_stream(
      [](void* c, const unsigned char* d, unsigned int n) { return static_cast<cairo_status_t>(write_chunk(c, d, n)); },
      doc.get(), width_pt, height_pt);
  // On an early return, the destructor destroys whatever was already created.
  if (auto st = cairo_surface_status(doc->surface_); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
  // finish_pdf later writes the file as version 1.7.
  cairo_pdf_surface_restrict_to_version(doc->surface_, CAIRO_PDF_VERSION_1_5);
  doc->cr_ = cairo_create(doc->surface_);
  if (auto st = cairo_status(doc->cr_); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
  // Glyphs at their design positions: no hinting of outlines or advances.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(doc->cr_, options);
  cairo_font_options_destroy(options);
  return doc;
}

// Pairs with end_page, which restores the state before showing the page, so nothing set on one
// page carries over to the next.
void PdfDocument::start_page() { cairo_save(cr_); }

void PdfDocument::draw_image(const PdfImage& image, double x, double y, double w, double h) {
  // A JPEG surface is recorded once, however often it is drawn, with its own reference so finish
  // can still read its mime data.
  if (image.dct() && std::none_of(dct_drawn_.begin(), dct_drawn_.end(),
                                  [&](const auto& drawn) { return drawn.first == image.surface(); }))
    dct_drawn_.emplace_back(cairo_surface_reference(image.surface()), image.inverted());
  cairo_save(cr_);
  cairo_translate(cr_, x, y);
  // Maps the surface's pixels onto w × h; for example, 200 px drawn into 100 pt scales by 0.5.
  cairo_scale(cr_, w / image.width(), h / image.height());
  cairo_set_source_surface(cr_, image.surface(), 0, 0);
  // NEAREST keeps pixel edges hard when interpolation is off.
  cairo_pattern_set_filter(cairo_get_source(cr_), image.interpolate() ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

// Sets every stroke setting on each call, so no earlier call's dash, cap or width carries in.
void PdfDocument::stroke_line(double x1, double y1, double x2, double y2, double width, GreyLevel grey) {
  cairo_new_path(cr_);
  cairo_move_to(cr_, x1, y1);
  cairo_line_to(cr_, x2, y2);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr_, 10);
  cairo_set_dash(cr_, nullptr, 0, 0);
  double v = level_value(grey);
  cairo_set_source_rgb(cr_, v, v, v);
  cairo_stroke(cr_);
}

void PdfDocument::fill_text(const PdfFont& font, double size, double x, double y, const std::string& utf8,
                            GreyLevel grey) {
  cairo_new_path(cr_);
  cairo_set_font_face(cr_, font.face());
  cairo_set_font_size(cr_, size);
  double v = level_value(grey);
  cairo_set_source_rgb(cr_, v, v, v);
  cairo_move_to(cr_, x, y);
  const std::string shown = drawable_text(utf8);
  cairo_glyph_t* glyphs = nullptr;
  cairo_text_cluster_t* clusters = nullptr;
  int glyph_count = 0, cluster_count = 0;
  cairo_text_cluster_flags_t flags{};
  cairo_scaled_font_t* scaled = cairo_get_scaled_font(cr_);
  // Converting to glyphs first gives the glyph indices needed to find the missing ones.
  if (cairo_scaled_font_text_to_glyphs(scaled, x, y, shown.data(), static_cast<int>(shown.size()), &glyphs,
                                       &glyph_count, &clusters, &cluster_count, &flags) != CAIRO_STATUS_SUCCESS) {
    cairo_show_text(cr_, shown.c_str());  // puts the document in cairo's error state
    cairo_new_path(cr_);
    return;
  }
  // Passing the clusters keeps each glyph tied to its source text in the PDF.
  cairo_show_text_glyphs(cr_, shown.data(), static_cast<int>(shown.size()), glyphs, glyph_count, clusters,
                         cluster_count, flags);
  // The font's missing glyph is empty: a character without a glyph would leave a gap that no
  // reader notices. It gets a hollow box across its advance, filled like the glyphs.
  cairo_new_path(cr_);
  bool boxed = false;
  for (int i = 0; i < glyph_count; ++i) {
    // Index 0 is the font's missing glyph.
    if (glyphs[i].index != 0) continue;
    cairo_text_extents_t extents;
    cairo_scaled_font_glyph_extents(scaled, &glyphs[i], 1, &extents);
    // The box spans 10% to 90% of the advance and rises 0.7 × size above the baseline, with walls
    // 0.07 × size thick. At 10 pt with a 6 pt advance, it runs from x+0.6 to x+5.4, stands 7 pt
    // tall, and has walls 0.7 pt thick.
    const double left = glyphs[i].x + extents.x_advance * 0.1, right = glyphs[i].x + extents.x_advance * 0.9;
    const double top = glyphs[i].y - size * 0.7, bottom = glyphs[i].y, t = size * 0.07;
    cairo_rectangle(cr_, left, top, right - left, bottom - top);
    // The inner edge runs the other way round: the non-zero rule leaves it empty.
    cairo_move_to(cr_, left + t, top + t);
    cairo_line_to(cr_, left + t, bottom - t);
    cairo_line_to(cr_, right - t, bottom - t);
    cairo_line_to(cr_, right - t, top + t);
    cairo_close_path(cr_);
    boxed = true;
  }
  if (boxed) {
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
  }
  // Both arrays from text_to_glyphs are freed once they have been used.
  cairo_glyph_free(glyphs);
  cairo_text_cluster_free(clusters);
  cairo_new_path(cr_);
}

// All rectangles form one path and one fill, so with the winding rule an overlap is painted once.
void PdfDocument::fill_rects(const std::vector<RectPt>& rects, GreyLevel grey) {
  cairo_new_path(cr_);
  for (const auto& r : rects) cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  double v = level_value(grey);
  cairo_set_source_rgb(cr_, v, v, v);
  cairo_fill(cr_);
}

// cairo's context status stays failed once set, so the first drawing error is what gets reported
// here.
base::Status PdfDocument::status() const {
  if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
  return {};
}

void PdfDocument::end_page() {
  cairo_restore(cr_);
  cairo_show_page(cr_);
}

// Callable once only: it destroys the context and the surface, which later calls would need.
base::Result<std::string> PdfDocument::finish() {
  // Read before cr_ is destroyed, which happens next.
  auto drawn = status();
  cairo_destroy(cr_);
  cr_ = nullptr;
  // Finishing the surface sends its last bytes through write_chunk into bytes_.
  cairo_surface_finish(surface_);
  auto st = cairo_surface_status(surface_);
  cairo_surface_destroy(surface_);
  surface_ = nullptr;
  // A drawing error takes precedence over an error from finishing.
  if (!drawn.ok()) return std::move(drawn).take_error();
  if (st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
  std::string raw = std::move(bytes_);
  std::vector<DctPicture> pictures;
  // The views point into mime data owned by surfaces in dct_drawn_, which live until the
  // destructor, so they stay valid through finish_pdf.
  for (const auto& [picture, inverted] : dct_drawn_) {
    const unsigned char* data = nullptr;
    unsigned long length = 0;
    cairo_surface_get_mime_data(picture, CAIRO_MIME_TYPE_JPEG, &data, &length);
    pictures.push_back({std::string_view(reinterpret_cast<const char*>(data), length), inverted});
  }
  return finish_pdf(raw, pictures);
}

base::Result<std::string> finish_pdf(std::string_view cairo_pdf, const std::vector<DctPicture>& pictures) {
  try {
    QPDF pdf;
    // qpdf's warnings would otherwise go to standard error.
    pdf.setSuppressWarnings(true);
    // "document" is only the name qpdf gives this input in its messages.
    pdf.processMemoryFile("document", cairo_pdf.data(), cairo_pdf.size());
    // No document information: cairo's producer line and dates go.
    pdf.getTrailer().removeKey("/Info");
    auto metadata = QPDFObjectHandle::newStream(&pdf, kXmpPacket);
    metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    pdf.getRoot().replaceKey("/Metadata", metadata);
    if (auto st = mark_dct_pictures(pdf, pictures); !st.ok()) return std::move(st).take_error();
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // cairo's streams are already compressed: pass them through instead of decoding them again.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.forcePDFVersion("1.7");
    // The file ID is derived from the content, so the same drawing yields the same bytes.
    writer.setDeterministicID(true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return base::err(e.what());
  }
}

}  // namespace korvane::hub::report_pdf
