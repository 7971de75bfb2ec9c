#include "report_pdf/jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "report_pdf/byte_reads.h"
#include "report_pdf/jpeg_markers.h"

namespace korvane::hub::report_pdf {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings would only reach standard error. A damaged stream (cut short, bad codes) is refused
// rather than shown half-grey; stray bytes between segments, which many cameras write, are not.
void emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0 || cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (err->message[0] == '\0') (*cinfo->err->format_message)(cinfo, err->message);
  ++cinfo->err->num_warnings;
}

// Called between the passes over the input while the decoder takes in a file of several scans:
// a file of thousands of empty scans ends here instead of costing seconds.
void count_scans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxJpegScans);
  std::longjmp(err->jump, 1);
}

// No C++ object with a destructor lives in this frame: longjmp may leave it at any point.
bool decode(std::string_view bytes, JpegInfo* info, ErrorManager* err) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = count_scans;
  cinfo.err = jpeg_std_error(&err->base);
  err->base.error_exit = error_exit;
  err->base.emit_message = emit_message;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  info->width = static_cast<int>(cinfo.image_width);
  info->height = static_cast<int>(cinfo.image_height);
  info->components = cinfo.num_components;
  info->inverted = cinfo.saw_Adobe_marker && cinfo.num_components == 4;
  // Colour conversion and upsampling are not needed to prove the entropy-coded data sound.
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  jpeg_finish_decompress(&cinfo);
  bool clean = cinfo.err->num_warnings == 0;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

// SOF9 to SOF11 and SOF13 to SOF15, and between them DAC, the conditioning tables of arithmetic
// coding.
bool arithmetic(unsigned marker) { return marker >= 0xC9 && marker <= 0xCF; }

enum class Walk { Followed, Unfollowed, Arithmetic };

// Copies the stream without fill bytes and stray bytes, as libjpeg reads it: Unfollowed when its
// structure cannot be followed (libjpeg then refuses the file too).
Walk copy_clean(std::string_view b, std::string& out) {
  if (b.size() < 2 || bytes::be16(b, 0) != 0xFFD8) return Walk::Unfollowed;
  std::size_t i = 0;
  for (;;) {
    auto found = next_jpeg_marker(b, i);
    if (!found) return Walk::Unfollowed;
    const unsigned marker = found->code;
    i = found->after;
    if (arithmetic(marker)) return Walk::Arithmetic;
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
    if (marker == 0xD9) return Walk::Followed;
    if (jpeg_marker_stands_alone(marker)) continue;
    if (i + 2 > b.size()) return Walk::Unfollowed;
    const std::size_t length = bytes::be16(b, i);
    if (length < 2 || i + length > b.size()) return Walk::Unfollowed;
    out.append(b.substr(i, length));
    i += length;
    if (marker != 0xDA) continue;
    // Entropy-coded data up to the next marker: stuffed zeros and restart markers belong to it,
    // a 0xFF before another 0xFF is a fill byte.
    while (i < b.size()) {
      if (bytes::byte(b, i) != 0xFF) {
        out.push_back(b[i++]);
        continue;
      }
      if (i + 1 >= b.size()) return Walk::Unfollowed;
      const unsigned next = bytes::byte(b, i + 1);
      if (next == 0xFF) {
        ++i;
      } else if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        out.append(b.substr(i, 2));
        i += 2;
      } else {
        break;
      }
    }
  }
}

}  // namespace

base::Result<JpegInfo> check_jpeg(std::string_view bytes) {
  JpegInfo info;
  info.dct.reserve(bytes.size());
  const Walk walk = copy_clean(bytes, info.dct);
  if (walk == Walk::Arithmetic) return base::err("arithmetic-coded JPEG data is not supported");
  // A stream that cannot be followed goes to libjpeg as it is, for its own description.
  if (walk == Walk::Unfollowed) info.dct.assign(bytes);
  ErrorManager err;
  if (!decode(info.dct, &info, &err)) return base::err(err.message[0] ? std::string(err.message) : "corrupt JPEG data");
  if (walk == Walk::Unfollowed) return base::err("corrupt JPEG data");
  if (info.components != 1 && info.components != 3 && info.components != 4)
    return base::err(std::to_string(info.components) + " colour components are not supported");
  return info;
}

}  // namespace korvane::hub::report_pdf
