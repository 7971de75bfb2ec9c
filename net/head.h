#pragma once
// A reply head as it arrives, and the line parser that builds it from the header lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "net/headers.h"

namespace korvane::net {

struct Head {
  int status = 0;
  std::string reason;  // the status line's text; empty over HTTP/2
  base::Url url;       // the URL that answered
  HeaderList headers;  // in arrival order, names as sent, values as raw bytes

  // The first value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // A Content-Length that is one decimal number (repeats must agree); nothing otherwise, and
  // nothing when the reply has a Transfer-Encoding, which overrides the length.
  std::optional<std::uint64_t> content_length() const;
  void remove(std::string_view name);
};

// Collects header lines one at a time (each with its line end). Interim 1xx heads (other than
// 101) are dropped; the head is complete at the blank line of a final status.
class HeadParser {
 public:
  // False when the line cannot start or continue a head.
  bool feed(std::string_view line);
  bool complete() const { return complete_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  HeaderList take_headers() { return std::move(headers_); }

 private:
  bool complete_ = false;
  bool started_ = false;
  int status_ = 0;
  std::string reason_;
  HeaderList headers_;
};

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

}  // namespace korvane::net
