#include "printer_http/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace korvane::hub::printer_http {

struct GzipDecoder::Impl {
  z_stream z{};
  bool ready = false;
  bool member_done = false;  // the last member ended; more input starts a new one
  bool any_input = false;
  std::size_t max_output;
  std::string input;
  std::size_t offset = 0;
};

GzipDecoder::GzipDecoder(std::size_t max_output) : impl_(std::make_unique<Impl>()) {
  impl_->max_output = max_output;
  impl_->ready = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (impl_->ready) inflateEnd(&impl_->z);
}

void GzipDecoder::push(std::string input) {
  if (!input.empty()) impl_->any_input = true;
  impl_->input = std::move(input);
  impl_->offset = 0;
}

bool GzipDecoder::has_input() const { return impl_->offset < impl_->input.size(); }

base::Result<std::string> GzipDecoder::step() {
  auto& s = *impl_;
  if (!s.ready) return base::err("gzip decoder unavailable");
  std::string out;
  if (s.offset >= s.input.size()) return out;
  if (s.member_done) {
    // Concatenated members decode one after another.
    if (inflateReset(&s.z) != Z_OK) return base::err("gzip decoder reset failed");
    s.member_done = false;
  }
  out.resize(s.max_output);
  s.z.next_in = reinterpret_cast<Bytef*>(s.input.data() + s.offset);
  s.z.avail_in = static_cast<uInt>(s.input.size() - s.offset);
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s.z, Z_NO_FLUSH);
  s.offset = s.input.size() - s.z.avail_in;
  out.resize(out.size() - s.z.avail_out);
  if (rc == Z_STREAM_END) {
    s.member_done = true;
  } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && out.empty() && s.z.avail_in == 0)) {
    return base::err(fmt::format("invalid gzip data ({})", s.z.msg ? s.z.msg : zError(rc)));
  }
  if (s.offset >= s.input.size()) {
    s.input.clear();
    s.offset = 0;
  }
  return out;
}

base::Status GzipDecoder::finish() const {
  // An empty body is no gzip member at all, and no fault.
  if (impl_->any_input && !impl_->member_done) return base::err("gzip data ends early");
  return {};
}

}  // namespace korvane::hub::printer_http
