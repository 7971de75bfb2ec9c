#pragma once
// The embedded front end as the page protocol serves it: exact-key lookup in a constant table of
// Brotli-compressed files, the fallback of every unknown route to the entry page, content types,
// and the Content-Security-Policy of served pages (the configured policy plus the build-time
// script hashes and the shell's nonces).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime/invoke.h"

namespace korvane::shell {

// One embedded file: its key ("/index.html", "/assets/<name>") and its compressed bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

// The inline-script hashes of one HTML page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// What the build generates: constant data, nothing constructed at start-up. Hashes are policy
// sources of the form 'sha256-<base64>'.
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;                // sorted by key, byte order
  std::span<const std::string_view> script_hashes;    // one per script file, for every page
  std::span<const PageHashes> page_script_hashes;     // sorted by page key
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(const EmbeddedAssets& assets) : assets_(assets) {}

  // The entry's decompressed bytes, or nothing when the key is absent (or its data is corrupt).
  std::optional<Bytes> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every key with its stored (compressed) bytes.
  std::span<const AssetEntry> entries() const { return assets_.entries; }
  // The global script hashes followed by the page's own.
  std::vector<std::string_view> hashes_for_page(std::string_view key) const;

 private:
  const AssetEntry* find(std::string_view key) const;
  EmbeddedAssets assets_;
};

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", "font/woff2", …; a module script
// always gets a script type. Unknown extensions are "application/octet-stream".
std::string content_type_for(std::string_view path);

// The policy of one served HTML page: `script-src` (created at the end when the configured policy
// has none) gains 'self' when missing, then 'nonce-<n>' for each nonce, then the hashes.
// `style-src` changes only when style hashes or nonces are given.
std::string page_csp(std::string_view configured, std::span<const std::string_view> script_hashes,
                     std::span<const std::string> script_nonces = {},
                     std::span<const std::string_view> style_hashes = {},
                     std::span<const std::string> style_nonces = {});

struct AssetResponse {
  std::string path;  // the resolved entry, without the leading slash
  Bytes body;
  std::string content_type;
  // Set for .html responses: send it as the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

// Serves one request path of the page protocol (the URL's path, without query or fragment).
// The path, then path + ".html", then path + "/index.html"; otherwise logs
// "Asset `{}` not found; fallback to index.html" and serves index.html. Nothing only when the
// table has no entry page.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                         std::string_view configured_csp,
                                         std::span<const std::string> script_nonces = {});

}  // namespace korvane::shell
