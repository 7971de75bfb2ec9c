/*
 * Inflates a gzip body handed over in chunks while bounding what each step emits. A caller pushes
 * one buffer, calls step while has_input holds, and calls finish once the body ends. The zlib
 * stream, the pending buffer with its read offset and the member_done flag persist in Impl between
 * those calls.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace korvane::net {

struct GzipDecoder::Impl {
  z_stream z{};
  bool ready = false;
  bool member_done = false;  // the last member ended; more input starts a new one
  bool any_input = false;
  std::size_t max_output = 0;
  std::vector<std::uint8_t> input;
  std::size_t offset = 0;
};

GzipDecoder::GzipDecoder(std::size_t max_output) : impl_(std::make_unique<Impl>()) {
  // A zero bound becomes 1 so that a step always has room to emit something.
  impl_->max_output = max_output == 0 ? 1 : max_output;
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper; if set-up fails, every later step returns an
  // error.
  impl_->ready = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (impl_->ready) inflateEnd(&impl_->z);
}

void GzipDecoder::push(std::vector<std::uint8_t> input) {
  if (!input.empty()) impl_->any_input = true;
  impl_->input = std::move(input);
  impl_->offset = 0;
}

bool GzipDecoder::has_input() const { return impl_->offset < impl_->input.size(); }

base::Result<std::vector<std::uint8_t>> GzipDecoder::step() {
  auto& s = *impl_;
  if (!s.ready) return base::err("the gzip decoder could not be set up");
  std::vector<std::uint8_t> out;
  if (s.offset >= s.input.size()) return out;
  if (s.member_done) {
    // Concatenated members decode one after another.
    if (inflateReset(&s.z) != Z_OK) return base::err("the gzip decoder could not be reset");
    s.member_done = false;
  }
  out.resize(s.max_output);
  s.z.next_in = s.input.data() + s.offset;
  s.z.avail_in = static_cast<uInt>(s.input.size() - s.offset);
  s.z.next_out = out.data();
  s.z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s.z, Z_NO_FLUSH);
  // zlib leaves the unread count in avail_in, so 100 queued bytes with 30 left give an offset of
  // 70.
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

}  // namespace korvane::net
