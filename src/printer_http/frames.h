#pragma once
// The binary frames of a printer fetch: a 4-byte big-endian length, a JSON head, then body bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/head.h"
#include "printer_http/http_text.h"

namespace korvane::hub::printer_http {

using Bytes = std::vector<std::uint8_t>;

// The head of a request frame.
struct FetchMeta {
  std::string id;
  std::string url;
  std::string method;
  HeaderPairs headers;
};

struct DecodedFrame {
  FetchMeta meta;
  std::string body;
};

// The head of a reply frame.
struct FetchReplyMeta {
  int status = 0;
  std::string status_text;
  std::string url;
  HeaderPairs headers;  // lower-case names, grouped by first appearance, values as UTF-8
  bool done = false;
};

// "Malformed frame: no length prefix", "Malformed frame: metadata runs past the frame",
// "Malformed frame: {the JSON reader's description}".
base::Result<DecodedFrame> decode_fetch_frame(std::string_view frame);

FetchReplyMeta fetch_reply_meta(const net::Head& head, bool done);

// "Cannot encode frame: {}", "Frame metadata is too large".
base::Result<Bytes> encode_fetch_frame(const FetchReplyMeta& meta, std::string_view body);

}  // namespace korvane::hub::printer_http
