#pragma once
// The pieces of a hub upload that need no network: the names and URLs it checks, the bodies it
// sends, the register answer it reads, and its result and progress records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "kvx-format/format.h"

namespace korvane::hub::gcode {

using Json = base::json::Json;

inline constexpr std::uint32_t kUploadSegmentSize = 1024 * 1024;
inline constexpr std::size_t kHashReadSize = 1024 * 1024;
inline constexpr std::size_t kBodyChannelCapacity = 2;
inline constexpr const char* kProgressEvent = "gcode-upload://progress";
inline constexpr const char* kLogTarget = "korvane_hub_lib::gcode_library";

// The file's name as the register body carries it, or "Invalid file path: {}".
base::Result<std::string> gcode_file_name(std::string_view path);

// `api_base` without its trailing "/" followed by `api_path`, once it is https to `hub_host`.
base::Result<std::string> hub_api_url(std::string_view api_base, std::string_view api_path, std::string_view hub_host);

// The storage URL unchanged once it parses and is https (any host).
base::Result<std::string> check_upload_url(std::string_view url);

// max(1, total / 200): progress goes out about 200 times per stage.
std::uint64_t progress_step(std::uint64_t total);

// The container's size for `plain_size` bytes at the upload's segment size.
inline std::uint64_t expected_container_size(std::uint64_t plain_size) {
  return kvx::kvx_container_size(plain_size, kUploadSegmentSize);
}

struct RegisterReply {
  std::string status;
  std::optional<std::string> upload_url;  // absent or null: none
};

// `status` is required; every other member is ignored. The error is the parser's text.
base::Result<RegisterReply> parse_register_reply(std::string_view body);

Json register_body(const std::string& file_name, std::uint64_t plain_size, const std::string& sha256);
// The key and salt in standard base64 with padding.
Json finalize_body(std::uint64_t cipher_size, const kvx::DataKey& dek, const kvx::Salt& salt);

struct GcodeUploadResult {
  std::string sha256;
  std::uint64_t plain_size = 0;
  std::optional<std::uint64_t> cipher_size;  // none when the hub already had the file
  bool existed = false;
};
Json to_json(const GcodeUploadResult& result);

struct GcodeUploadProgress {
  std::string sha256;  // empty while hashing
  std::string stage;   // "hashing", "uploading" or "finalizing"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
Json to_json(const GcodeUploadProgress& progress);

// "HTTP {status}: {text}" with the body decoded by the charset of its content type.
std::string hub_http_error_text(int status, std::optional<std::string_view> content_type, std::string_view body);

}  // namespace korvane::hub::gcode
