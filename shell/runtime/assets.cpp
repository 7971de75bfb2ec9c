/*
 * Serves web assets from a table of brotli-compressed entries kept sorted by key. serve_asset maps
 * a request path to a stored key, trying the path itself, then with ".html", then as a directory
 * index, and otherwise falling back to index.html. It decompresses the body, picks a content type
 * by extension, and for HTML pages builds a Content-Security-Policy that merges the configured
 * policy with the table's script hashes and the given nonces.
 */
#include "shell/runtime/assets.h"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/log.h"

namespace korvane::shell {

namespace {

constexpr std::string_view kLogTarget = "korvane_shell::protocol";

// Decompresses a whole stream, growing the output by chunks until the decoder stops asking for
// more room; nothing is returned for corrupt or truncated input.
std::optional<Bytes> brotli_decompress(std::string_view in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  Bytes out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // Chunk size scales with input: a 1000-byte input grows in 64 KiB steps, a 100 KiB input in
    // 400 KiB steps.
    std::size_t chunk = std::max<std::size_t>(in.size() * 4, 64 * 1024);
    std::size_t used = out.size();
    out.resize(used + chunk);
    std::uint8_t* next_out = out.data() + used;
    std::size_t avail_out = chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Trims the unused tail of the chunk so out holds exactly the bytes decoded so far.
    out.resize(used + chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end count as corruption too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on space, tab, CR and LF; runs of blanks and blanks at either end produce no empty words.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Splits a policy on ';' into directives whose first word is the name, e.g. "default-src 'self';
// img-src *" gives two directives.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The <= runs the loop once more for the text after the last ';'; empty segments such as ";;"
  // add nothing.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

// Extends the first directive with this name, appending it at the end when absent, and adds
// sources not already listed.
void add_sources(std::vector<Directive>& policy, std::string_view name, std::span<const std::string_view> hashes,
                 std::span<const std::string> nonces) {
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = policy.end() - 1;
  }
  auto add = [&](std::string source) {
    if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end())
      it->sources.push_back(std::move(source));
  };
  // 'self' is always ensured; with "script-src 'self' https:" and nonce "abc" the result is
  // "script-src 'self' https: 'nonce-abc'".
  add("'self'");
  for (const auto& n : nonces) add(fmt::format("'nonce-{}'", n));
  for (const auto& h : hashes) add(std::string(h));
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The binary search requires entries sorted by key in ascending order.
  auto entries = assets_.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(e->compressed);
}

std::vector<std::string_view> AssetTable::hashes_for_page(std::string_view key) const {
  // Table-wide script hashes come first, then those of the page, when the page is listed.
  std::vector<std::string_view> out(assets_.script_hashes.begin(), assets_.script_hashes.end());
  auto pages = assets_.page_script_hashes;
  // Page entries must be sorted by page for this lookup.
  auto it = std::lower_bound(pages.begin(), pages.end(), key,
                             [](const PageHashes& p, std::string_view k) { return p.page < k; });
  if (it != pages.end() && it->page == key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // Only a dot after the last slash starts an extension, so "v1.2/readme" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // Lowercased first, so "INDEX.HTML" still maps to HTML.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : types)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

std::string page_csp(std::string_view configured, std::span<const std::string_view> script_hashes,
                     std::span<const std::string> script_nonces, std::span<const std::string_view> style_hashes,
                     std::span<const std::string> style_nonces) {
  auto policy = parse_policy(configured);
  add_sources(policy, "script-src", script_hashes, script_nonces);
  // style-src is touched only when there are style sources, while script-src is always ensured.
  if (!style_hashes.empty() || !style_nonces.empty()) add_sources(policy, "style-src", style_hashes, style_nonces);
  std::string out;
  for (const auto& d : policy) {
    // Directives are written back in parse order, with additions last, joined by "; ".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                         std::string_view configured_csp, std::span<const std::string> script_nonces) {
  std::string path(request_path);
  // Only one leading slash is removed, and "/" becomes index.html.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  std::string resolved;
  // E.g. "docs" tries "/docs", then "/docs.html", then "/docs/index.html", taking the first stored
  // key.
  for (auto candidate : {path, path + ".html", path + "/index.html"}) {
    if (table.contains("/" + candidate)) {
      resolved = std::move(candidate);
      break;
    }
  }
  if (resolved.empty()) {
    base::log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
    // Any path that matches nothing is answered with index.html instead of a miss.
    resolved = "index.html";
  }
  auto key = "/" + resolved;
  auto body = table.get(key);
  // A miss here means index.html itself is absent or its data did not decompress.
  if (!body) return std::nullopt;

  AssetResponse response;
  response.content_type = content_type_for(resolved);
  // The policy header is set only for resolved paths ending in ".html"; other types carry none.
  if (ends_with(resolved, ".html")) {
    auto hashes = table.hashes_for_page(key);
    response.content_security_policy = page_csp(configured_csp, hashes, script_nonces);
  }
  response.path = std::move(resolved);
  response.body = std::move(*body);
  return response;
}

}  // namespace korvane::shell
