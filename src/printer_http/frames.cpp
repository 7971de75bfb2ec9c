#include "printer_http/frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "printer_http/http_text.h"

namespace korvane::hub::printer_http {

namespace {

using base::json::Json;

base::Result<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return base::err(base::json::type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

base::Result<HeaderPairs> header_pairs(const Json& object) {
  HeaderPairs pairs;
  auto it = object.find("headers");
  if (it == object.end()) return pairs;
  if (!it->is_array()) return base::err(base::json::type_mismatch(*it, "a sequence of [name, value] pairs"));
  for (const auto& pair : *it) {
    if (!pair.is_array()) return base::err(base::json::type_mismatch(pair, "a [name, value] pair"));
    if (pair.size() != 2)
      return base::err(fmt::format("invalid length {}, expected a [name, value] pair", pair.size()));
    for (const auto& part : pair)
      if (!part.is_string()) return base::err(base::json::type_mismatch(part, "a string"));
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return pairs;
}

base::Result<FetchMeta> read_meta(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed.ok()) return std::move(parsed).take_error();
  const Json& j = *parsed;
  if (!j.is_object()) return base::err(base::json::type_mismatch(j, "a map"));
  FetchMeta meta;
  auto id = string_member(j, "id");
  if (!id.ok()) return std::move(id).take_error();
  auto url = string_member(j, "url");
  if (!url.ok()) return std::move(url).take_error();
  auto method = string_member(j, "method");
  if (!method.ok()) return std::move(method).take_error();
  auto headers = header_pairs(j);
  if (!headers.ok()) return std::move(headers).take_error();
  meta.id = std::move(*id);
  meta.url = std::move(*url);
  meta.method = std::move(*method);
  meta.headers = std::move(*headers);
  return meta;
}

}  // namespace

base::Result<DecodedFrame> decode_fetch_frame(std::string_view frame) {
  if (frame.size() < 4) return base::err("Malformed frame: no length prefix");
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
  const std::uint64_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (n > frame.size() - 4) return base::err("Malformed frame: metadata runs past the frame");
  auto meta = read_meta(frame.substr(4, n));
  if (!meta.ok()) return base::err(fmt::format("Malformed frame: {}", meta.error()));
  return DecodedFrame{std::move(*meta), std::string(frame.substr(4 + n))};
}

FetchReplyMeta fetch_reply_meta(const net::Head& head, bool done) {
  FetchReplyMeta meta;
  meta.status = head.status;
  meta.status_text = std::string(reason_phrase(head.status).value_or(""));
  meta.url = head.url.href();
  meta.done = done;
  // Names in order of first appearance, each name's values together in arrival order.
  std::vector<std::string> names;
  for (const auto& [name, value] : head.headers) {
    auto lower = ascii_lower(name);
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(std::move(lower));
  }
  for (const auto& name : names)
    for (const auto& [n, v] : head.headers)
      if (iequals(n, name)) meta.headers.emplace_back(name, utf8_lossy(v));
  return meta;
}

base::Result<Bytes> encode_fetch_frame(const FetchReplyMeta& meta, std::string_view body) {
  std::string json;
  try {
    base::json::Json headers = base::json::Json::array();
    for (const auto& [n, v] : meta.headers) headers.push_back({n, v});
    base::json::Json j;
    j["status"] = meta.status;
    j["statusText"] = meta.status_text;
    j["url"] = meta.url;
    j["headers"] = std::move(headers);
    j["done"] = meta.done;
    json = j.dump();
  } catch (const std::exception& e) {
    return base::err(fmt::format("Cannot encode frame: {}", e.what()));
  }
  if (json.size() >= (std::uint64_t{1} << 32)) return base::err("Frame metadata is too large");
  Bytes frame;
  frame.reserve(4 + json.size() + body.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), json.begin(), json.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace korvane::hub::printer_http
