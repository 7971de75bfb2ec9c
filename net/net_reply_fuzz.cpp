// What a server sends back: head lines, lengths, redirect targets and gzip bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/gzip.h"
#include "net/head.h"
#include "net/redirect.h"

using namespace korvane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find("\r\n\r\n");
  // The input splits at the first blank line into a head and a body. Without one, all of it is
  // head and the body is empty.
  std::string_view head_text = input.substr(0, split);
  std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 4);

  HeadParser parser;
  while (!head_text.empty()) {
    auto eol = head_text.find('\n');
    // Each line is fed with its newline kept, and the final CRLF then ends the head even if the
    // input had none.
    auto line = head_text.substr(0, eol == std::string_view::npos ? head_text.size() : eol + 1);
    parser.feed(line);
    head_text.remove_prefix(line.size());
  }
  parser.feed("\r\n");
  Head head;
  head.status = parser.status();
  // A fixed base URL so relative Location values resolve. Following is enabled so the rewrite path
  // runs on every redirect the parser accepts.
  head.url = *korvane::base::parse_url("https://hub.korvane.test/api/v1/files");
  head.headers = parser.take_headers();
  (void)head.content_length();
  RedirectPolicy policy;
  policy.follow = true;
  auto step = redirect_step(policy, head, 0);
  if (step.kind == RedirectStep::Kind::Follow) {
    Request r;
    r.method = "POST";
    r.url = head.url;
    r.headers = head.headers;
    rewrite_for_redirect(r, head.status, step.next);
  }

  GzipDecoder gzip(4096);
  gzip.push(std::vector<std::uint8_t>(body.begin(), body.end()));
  // The step cap keeps a decoder that stops consuming from looping forever. The trap flags any
  // step that returns more than the 4096 bytes the decoder was built with.
  for (int i = 0; i < 10000 && gzip.has_input(); ++i) {
    auto out = gzip.step();
    if (!out.ok()) break;
    if (out->size() > 4096) __builtin_trap();
  }
  (void)gzip.finish();
  return 0;
}
