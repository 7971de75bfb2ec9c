// Request frames from the page: split, checked and turned into a request, and the reply frame
// of a head carrying the frame's own headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printer_http/fetch.h"
#include "printer_http/frames.h"
#include "printer_http/network_rule.h"

using namespace korvane::hub::printer_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto frame = decode_fetch_frame(input);
  if (!frame.ok()) return 0;
  auto url = parse_printer_url(frame->meta.url);
  if (url.ok()) (void)build_printer_request(frame->meta, *url, frame->body, webview_origin(frame->meta.id));
  korvane::net::Head head;
  head.status = static_cast<int>(frame->body.size() % 1000);
  head.headers = frame->meta.headers;
  auto reply = encode_fetch_frame(fetch_reply_meta(head, frame->body.empty()), frame->body);
  if (!reply.ok()) __builtin_trap();
  return 0;
}
