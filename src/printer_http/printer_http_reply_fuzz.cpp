// What printers send back: head lines, redirect targets, lengths, gzip bodies and the text of
// error bodies; and the multipart form written around names the page chose.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/gzip.h"
#include "net/head.h"
#include "net/redirect.h"
#include "printer_http/client.h"
#include "printer_http/text_decode.h"
#include "printer_http/upload_transfer.h"

using namespace korvane::hub::printer_http;
namespace net = korvane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find("\r\n\r\n");
  std::string_view head_text = input.substr(0, split);
  std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 4);

  net::HeadParser parser;
  while (!head_text.empty()) {
    auto eol = head_text.find('\n');
    auto line = head_text.substr(0, eol == std::string_view::npos ? head_text.size() : eol + 1);
    parser.feed(line);
    head_text.remove_prefix(line.size());
  }
  parser.feed("\r\n");
  net::Head head;
  head.status = parser.status();
  head.url = *korvane::base::parse_url("http://192.168.1.5:7125/printer/files");
  head.headers = parser.take_headers();
  (void)head.content_length();
  // The printer rule runs as the per-hop check of the redirect step.
  static const net::RedirectPolicy redirects = printer_redirects(9);
  (void)net::redirect_step(redirects, head, 0);
  (void)decode_body_text(head.header("content-type"), body);

  net::GzipDecoder gzip(4096);
  gzip.push(std::vector<std::uint8_t>(body.begin(), body.end()));
  for (int i = 0; i < 10000 && gzip.has_input(); ++i) {
    auto out = gzip.step();
    if (!out.ok()) break;
    if (out->size() > 4096) __builtin_trap();
  }
  (void)gzip.finish();

  UploadForm form;
  form.file_name = std::string(body.substr(0, 64));
  for (const auto& [name, value] : head.headers) form.fields.emplace_back(name, value);
  form.size = body.size();
  if (check_form_names(form).ok()) {
    auto layout = multipart_layout(form, "b");
    if (layout.content_length != layout.head.size() + form.size + layout.tail.size()) __builtin_trap();
  }
  return 0;
}
