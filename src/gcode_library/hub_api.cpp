/*
 * Helpers for the hub upload that need no network: they check the file name and both kinds of URL,
 * build the register and finalize bodies, read the register answer, and render results, progress
 * and HTTP errors as JSON or text. The upload coroutine uses them in this order: name, API URL,
 * register body, reply, upload URL, finalize body. None of them keeps state.
 */
#include "gcode_library/hub_api.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_request.h"
#include "base/url.h"
#include "base/utf8.h"
#include "gcode_header/text.h"
#include "printer_http/text_decode.h"

namespace korvane::hub::gcode {

base::Result<std::string> gcode_file_name(std::string_view path) {
  // The same reading of a path as the header summary's file name.
  auto name = windows_file_name(path);
  // Both a path with no last component (such as "/", "" or one ending in "..") and a name that is
  // not valid UTF-8 are refused. The message shows the path with invalid bytes replaced.
  if (!name || !base::is_valid_utf8(*name))
    return base::err(fmt::format("Invalid file path: {}", base::utf8_lossy(path)));
  return std::string(*name);
}

base::Result<std::string> hub_api_url(std::string_view api_base, std::string_view api_path, std::string_view hub_host) {
  auto url = base::parse_url(api_base);
  if (!url.ok()) return base::err(fmt::format("Invalid API base: {}", url.error()));
  // A URL like "mailto:someone" parses but has no host, so it stops here before the hub
  // comparison.
  if (!url->has_host() || url->host.empty()) return base::err("Invalid API base: missing host");
  // The port is not looked at: the host alone names the hub.
  if (url->scheme != "https" || url->host != hub_host)
    return base::err(fmt::format("Upload blocked: {} is not the Korvane API", api_base));
  std::string_view base = api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, api_path);
}

base::Result<std::string> check_upload_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed.ok()) return base::err(fmt::format("Invalid upload URL: {}", parsed.error()));
  if (parsed->scheme != "https") return base::err(fmt::format("Upload blocked: {} is not https", url));
  return std::string(url);
}

// Example: a 1048616-byte total gives a step of 5243. Totals below 400, zero included, give 1.
std::uint64_t progress_step(std::uint64_t total) { return std::max<std::uint64_t>(1, total / 200); }

base::Result<RegisterReply> parse_register_reply(std::string_view body) {
  auto parsed = base::json::parse_bounded(body);
  if (!parsed.ok()) return base::err(parsed.error());
  Json& doc = *parsed;
  if (!doc.is_object()) return base::err(base::json::type_mismatch(doc, "struct RegisterReply"));
  RegisterReply reply;
  auto status = doc.find("status");
  if (status == doc.end()) return base::err("missing field `status`");
  auto s = base::json::read_string(*status);
  if (!s.ok()) return base::err(s.error());
  reply.status = std::move(*s);
  // A missing member and a JSON null both leave upload_url empty; any other non-string value is an
  // error.
  if (auto url = doc.find("upload_url"); url != doc.end()) {
    auto u = base::json::read_optional_string(*url);
    if (!u.ok()) return base::err(u.error());
    reply.upload_url = std::move(*u);
  }
  return reply;
}

Json register_body(const std::string& file_name, std::uint64_t plain_size, const std::string& sha256) {
  Json body = Json::object();
  body["filename"] = file_name;
  body["plain_size"] = plain_size;
  body["segment_size"] = kUploadSegmentSize;
  body["sha256"] = sha256;
  return body;
}

Json finalize_body(std::uint64_t cipher_size, const kvx::DataKey& dek, const kvx::Salt& salt) {
  // The lambda views each fixed-size byte array as chars for the base64 encoder, so the key and
  // salt travel as text.
  auto text = [](const auto& bytes) {
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  Json body = Json::object();
  body["cipher_size"] = cipher_size;
  body["dek"] = text(dek);
  body["salt"] = text(salt);
  return body;
}

Json to_json(const GcodeUploadResult& r) {
  Json out = Json::object();
  out["sha256"] = r.sha256;
  out["plain_size"] = r.plain_size;
  out["cipher_size"] = base::json::or_null(r.cipher_size);
  out["existed"] = r.existed;
  return out;
}

Json to_json(const GcodeUploadProgress& p) {
  Json out = Json::object();
  out["sha256"] = p.sha256;
  out["stage"] = p.stage;
  out["done"] = p.done;
  out["total"] = p.total;
  return out;
}

std::string hub_http_error_text(int status, std::optional<std::string_view> content_type, std::string_view body) {
  return fmt::format("HTTP {}: {}", status, printer_http::decode_body_text(content_type, body));
}

}  // namespace korvane::hub::gcode
