#pragma once
// fetch_storage_bytes: a storage object over HTTPS, handed to the page only when it fits under a
// size limit and matches the SHA-256 the page expects. Nothing is written to disk.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"
#include "shell/runtime/app.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::transfer {

// Any https address; "Invalid storage URL: {}" or "Storage URL is not https".
base::Result<base::Url> check_storage_url(std::string_view text);
// 64 hex digits of either case, answered in small letters; else "Invalid SHA-256: {text}".
base::Result<std::string> normalize_sha256(std::string_view text);
// Lower-case hex of a SHA-256 digest, two digits per byte.
std::string hex_digest(const unsigned char* digest, std::size_t size);

boost::asio::awaitable<base::Result<shell::Bytes>> fetch_storage_bytes(shell::App& app, std::string url,
                                                                       std::string sha256, std::uint64_t max_bytes);

}  // namespace korvane::hub::transfer
