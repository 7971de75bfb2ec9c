#include "report_pdf/jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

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

// No C++ object with a destructor lives in this frame: longjmp may leave it at any point.
bool decode(std::string_view bytes, JpegInfo* info, ErrorManager* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->base);
  err->base.error_exit = error_exit;
  err->base.emit_message = emit_message;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  info->width = static_cast<int>(cinfo.image_width);
  info->height = static_cast<int>(cinfo.image_height);
  info->components = cinfo.num_components;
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

}  // namespace

base::Result<JpegInfo> check_jpeg(std::string_view bytes) {
  ErrorManager err;
  JpegInfo info;
  if (!decode(bytes, &info, &err)) return base::err(err.message[0] ? std::string(err.message) : "corrupt JPEG data");
  if (info.components != 1 && info.components != 3 && info.components != 4)
    return base::err(std::to_string(info.components) + " colour components are not supported");
  return info;
}

}  // namespace korvane::hub::report_pdf
