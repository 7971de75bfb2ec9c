/*
 * Tests the asset table and page server against a small in-memory table laid out like the
 * embedder's output: exact-key lookup with decompression, per-page script hashes, route resolution
 * with fallback to the entry page, the Content-Security-Policy edits and content types. Each test
 * builds its own Table, whose constructor compresses the sample files and points an AssetTable's
 * spans at them. The AssetTable only views data, entries, globals and pages, so the Table must
 * outlive every lookup made through it.
 */
#include "shell/runtime/assets.h"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "base/log.h"

using namespace korvane;

namespace {

// Brotli quality 5 with the default window, into a buffer sized by the encoder's worst-case bound
// plus slack; a failed compression shows up as a failed expectation, not an exception.
std::string compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // On return the encoder has set `size` to the bytes actually written, so the buffer is cut down
  // to that.
  out.resize(size);
  return out;
}

// Bytes copy of the text, for comparing with get() results and response bodies.
shell::Bytes bytes(std::string_view s) { return shell::Bytes(s.begin(), s.end()); }

// A table built the way the embedder lays it out: sorted keys, compressed values.
struct Table {
  // Listed in byte order of keys, as AssetEntry spans must be; the app.js value is 200014 bytes,
  // so a large entry is decompressed too.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/about.html", "<p>about</p>"},
      {"/assets/app.js", std::string(200000, 'x') + "console.log(1)"},
      {"/assets/style.css", "body{}"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/index.html", "<p>entry</p>"},
  };
  // Owns the compressed bytes that the entries' string_views point into.
  std::vector<std::string> data;
  std::vector<shell::AssetEntry> entries;
  // Hashes every page gets; index_hashes belong to "/index.html" only.
  std::vector<std::string_view> globals = {"'sha256-g1'", "'sha256-g2'"};
  std::vector<std::string_view> index_hashes = {"'sha256-p1'"};
  std::vector<shell::PageHashes> pages;
  // Default-constructed first and assigned at the end of the constructor, once the spans it views
  // are filled.
  shell::AssetTable table;

  Table() {
    // Reserved so push_back never reallocates: moving short strings would relocate their bytes and
    // leave earlier views dangling.
    data.reserve(files.size() + 1);
    for (auto& [k, v] : files) data.push_back(compress(v));
    // A final payload that is not Brotli data, for the corrupt entry.
    data.push_back("not brotli at all");
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, data[i]});
    // Inserted at index 2, between "/assets/app.js" and "/assets/style.css", which keeps byte
    // order ('b' < 's') and gives six entries.
    entries.insert(entries.begin() + 2, shell::AssetEntry{"/assets/broken.js", data.back()});
    pages.push_back({"/index.html", index_hashes});
    table = shell::AssetTable(shell::EmbeddedAssets{entries, globals, pages});
  }
};

// A policy with no script-src, so page_csp appends one at the end; style-src stays as written
// because no style hashes or nonces are passed.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace

TEST(Assets, ExactKeyLookupDecompresses) {
  Table t;
  EXPECT_EQ(t.table.get("/index.html"), bytes("<p>entry</p>"));
  EXPECT_EQ(t.table.get("/assets/app.js"), bytes(std::string(200000, 'x') + "console.log(1)"));
  // Lookup is exact: no leading slash is added and letter case is not folded.
  EXPECT_FALSE(t.table.get("index.html"));
  EXPECT_FALSE(t.table.get("/INDEX.html"));
  EXPECT_FALSE(t.table.get("/assets/broken.js"));  // corrupt data is no entry
  // Five files plus the corrupt one: entries() still lists it although get() refuses it.
  EXPECT_EQ(t.table.entries().size(), 6u);
  EXPECT_EQ(t.table.hashes_for_page("/index.html"),
            (std::vector<std::string_view>{"'sha256-g1'", "'sha256-g2'", "'sha256-p1'"}));
  // "/about.html" has no PageHashes record, so only the global hashes come back.
  EXPECT_EQ(t.table.hashes_for_page("/about.html"), (std::vector<std::string_view>{"'sha256-g1'", "'sha256-g2'"}));
}

// "/about" and "/docs" resolve through the ".html" and "/index.html" suffixes; "/printers/42" and
// "/assets/" match no entry and must log the fallback.
TEST(Assets, ServeResolvesRoutesAndFallsBack) {
  Table t;
  struct Case {
    const char* request;
    const char* resolved;
    bool fallback;
  } cases[] = {
      {"/", "index.html", false},
      {"", "index.html", false},
      {"/index.html", "index.html", false},
      {"/about", "about.html", false},
      {"/about.html", "about.html", false},
      {"/docs", "docs/index.html", false},
      {"/assets/style.css", "assets/style.css", false},
      {"/printers/42", "index.html", true},
      {"/assets/", "index.html", true},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    auto r = shell::serve_asset(t.table, c.request, kPolicy);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.resolved) << c.request;
    // The path named in the fallback log is the request without its leading slash: "/printers/42"
    // gives "printers/42"; the empty request is used as it is.
    std::string path = std::string(c.request).substr(std::string(c.request).empty() ? 0 : 1);
    EXPECT_EQ(capture.contains("Asset `" + path + "` not found; fallback to index.html"), c.fallback) << c.request;
  }
}

TEST(Assets, HtmlResponsesCarryThePagePolicy) {
  Table t;
  std::vector<std::string> nonces = {"n1"};
  auto index = shell::serve_asset(t.table, "/", kPolicy, nonces);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, bytes("<p>entry</p>"));
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  // script-src is appended after the configured directives: 'self', then the nonce, then the two
  // global hashes, then the page's own hash.
  EXPECT_EQ(index->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'nonce-n1' 'sha256-g1' "
            "'sha256-g2' 'sha256-p1'");
  auto about = shell::serve_asset(t.table, "/about", kPolicy);
  EXPECT_EQ(about->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-g1' 'sha256-g2'");
  auto css = shell::serve_asset(t.table, "/assets/style.css", kPolicy);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  // Only HTML responses carry a policy.
  EXPECT_FALSE(css->content_security_policy);
}

TEST(Assets, NoEntryPageNoResponse) {
  std::string data = compress("x");
  shell::AssetEntry only[] = {{"/a.js", data}};
  shell::AssetTable table(shell::EmbeddedAssets{only, {}, {}});
  // Without "/index.html" an unknown path has nothing to fall back to, yet an existing entry is
  // still served.
  EXPECT_FALSE(shell::serve_asset(table, "/missing", kPolicy));
  EXPECT_TRUE(shell::serve_asset(table, "/a.js", kPolicy));
}

TEST(Assets, PagePolicyEdits) {
  std::vector<std::string_view> hashes = {"'sha256-h'"};
  std::vector<std::string> nonces = {"abc"};
  std::vector<std::string_view> style_hashes = {"'sha256-s'"};
  // An existing script-src keeps its place and sources and gains 'self' when missing.
  EXPECT_EQ(shell::page_csp("default-src 'self'; script-src https://x; img-src *", hashes, nonces),
            "default-src 'self'; script-src https://x 'self' 'nonce-abc' 'sha256-h'; img-src *");
  // A script-src that already has 'self' does not get it twice.
  EXPECT_EQ(shell::page_csp("script-src 'self'", hashes), "script-src 'self' 'sha256-h'");
  // An empty policy becomes a lone script-src with 'self'.
  EXPECT_EQ(shell::page_csp("", {}), "script-src 'self'");
  // Empty directives are dropped and runs of spaces collapse; style nonces and style hashes go
  // into style-src, and script-src is still appended.
  EXPECT_EQ(shell::page_csp("default-src 'self';  ;style-src   'self'", {}, {}, style_hashes, nonces),
            "default-src 'self'; style-src 'self' 'nonce-abc' 'sha256-s'; script-src 'self'");
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},      {"assets/a.js", "text/javascript; charset=utf-8"},
      {"assets/a.mjs", "text/javascript; charset=utf-8"}, {"assets/A.CSS", "text/css; charset=utf-8"},
      {"assets/f.woff2", "font/woff2"},                {"assets/i.png", "image/png"},
      {"assets/i.svg", "image/svg+xml"},               {"data.json", "application/json"},
      {"assets/blob", "application/octet-stream"},     {"a.dir/file", "application/octet-stream"},
  };
  // Extensions compare without letter case ("A.CSS"), ".mjs" counts as script, and a dot in a
  // directory name gives no extension.
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}
