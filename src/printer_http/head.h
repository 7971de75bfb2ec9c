#pragma once
// A reply head as it arrives from a printer host, and the line parser that builds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"

namespace korvane::hub::printer_http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  int status = 0;
  base::Url url;        // the URL that answered
  HeaderPairs headers;  // in arrival order, names as sent, values as raw bytes

  // The first value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // A content-length that is one decimal number (repeats must agree); nothing otherwise, and
  // nothing when the reply has a transfer coding, which overrides the length.
  std::optional<std::uint64_t> content_length() const;
  void remove(std::string_view name);
};

// Collects header lines as the client hands them over, one line (with its CR LF) at a time.
// Interim 1xx heads (other than 101) are dropped; the head is complete at the blank line of a
// final status.
class HeadParser {
 public:
  // False when the line cannot start or continue a head.
  bool feed(std::string_view line);
  bool complete() const { return complete_; }
  int status() const { return status_; }
  HeaderPairs take_headers() { return std::move(headers_); }

 private:
  bool complete_ = false;
  bool started_ = false;
  int status_ = 0;
  HeaderPairs headers_;
};

bool is_redirect_status(int status);

// The next URL of a redirect: the Location header resolved against the URL that answered.
// Nothing when the reply is no redirect or its Location does not parse.
std::optional<base::Url> redirect_location(const ResponseHead& head);

}  // namespace korvane::hub::printer_http
