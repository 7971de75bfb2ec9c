/*
 * Turns a command body into bytes. Byte bodies are returned as they are; JSON bodies are accepted
 * only as arrays whose elements are all whole numbers from 0 to 255.
 */
#include "lib/raw_body.h"

namespace korvane::hub {

base::Result<shell::Bytes> bytes_from_json_array(const shell::Json& array) {
  shell::Bytes out;
  out.reserve(array.size());
  for (const auto& v : array) {
    // 256 is a rejected default, so floats, strings, null, nested arrays and negative numbers all
    // fail the n > 255 test below.
    std::uint64_t n = 256;
    if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n > 255) return base::err("Expected raw bytes, got a non-byte JSON array");
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

base::Result<shell::Bytes> read_raw_body(const shell::Body& body) {
  if (auto* raw = std::get_if<shell::Bytes>(&body)) return *raw;
  const auto& json = std::get<shell::Json>(body);
  if (json.is_array()) return bytes_from_json_array(json);
  return base::err("Expected raw bytes, got JSON");
}

}  // namespace korvane::hub
