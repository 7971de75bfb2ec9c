#pragma once
// A reply head as it arrives, and the line parser that builds it from the header lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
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
  // The length that frames the body (see declared_length); nothing when it is absent or
  // invalid, and nothing when the reply has a Transfer-Encoding, which overrides the length.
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
  const HeaderList& headers() const { return headers_; }
  HeaderList take_headers() { return std::move(headers_); }

 private:
  bool complete_ = false;
  bool started_ = false;
  int status_ = 0;
  std::string reason_;
  HeaderList headers_;
};

// The Content-Length fields of a head as one length: nothing when there is none; the value when
// every field, and every element of a comma-separated list, is the same decimal number; an error
// when they differ or one is no number. Such a message cannot be framed (RFC 9112, 6.3).
base::Result<std::optional<std::uint64_t>> declared_length(const HeaderList& headers);

// Whether a reply with this status to this method carries a body.
bool reply_has_body(std::string_view method, int status);

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

}  // namespace korvane::net
