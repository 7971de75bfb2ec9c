// Build-time embedder of a front-end folder: writes one C++ source holding every file
// Brotli-compressed in a constant table sorted by key, the script hash of every .js file and the
// hashes of each HTML page's inline scripts. The program does no hashing and builds no table at
// run time.
//
//   korvane-embed --folder DIR --output FILE.cpp [--function NAME] [--exclude RELPATH]...
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "tools/embed/html.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;  // "/" + relative path with forward slashes
  std::string bytes;
  std::string compressed;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return in.good() || in.eof();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool compress(const std::string& in, BrotliEncoderMode mode, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// 'sha256-<standard padded base64>' of the bytes.
std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string cpp_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 16 + 8);
  out += "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 64 == 0) out += "\"\n    \"";
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  out += "\"";
  return out;
}

// Keys and hashes hold no quote or backslash that would need escaping except in rare file
// names; escape them anyway.
std::string cpp_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int usage() {
  std::cerr << "usage: korvane-embed --folder DIR [--folder DIR]... --output FILE.cpp [--function NAME]\n"
               "                     [--exclude RELPATH]...\n"
               "  a file of a later folder replaces the one at the same path of an earlier folder\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders;
  fs::path output;
  std::string function = "korvane::hub::embedded_frontend";
  std::set<std::string> excluded;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--folder") folders.emplace_back(argv[++i]);
    else if (a == "--output") output = argv[++i];
    else if (a == "--function") function = argv[++i];
    else if (a == "--exclude") excluded.insert(argv[++i]);
    else return usage();
  }
  if (folders.empty() || output.empty()) return usage();
  auto ns_end = function.rfind("::");
  if (ns_end == std::string::npos) return usage();

  std::map<std::string, File> by_key;  // sorted by key, the later folder's file kept
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto rel = fs::relative(it->path(), folder).generic_string();
      if (excluded.count(rel)) continue;
      File f;
      f.key = "/" + rel;
      if (!read_file(it->path(), f.bytes)) {
        std::cerr << "korvane-embed: cannot read " << it->path() << "\n";
        return 1;
      }
      by_key[f.key] = std::move(f);
    }
    if (ec) {
      std::cerr << "korvane-embed: cannot list " << folder << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::vector<File> files;
  for (auto& [key, f] : by_key) files.push_back(std::move(f));

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (auto& f : files) {
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (ends_with(f.key, ".woff2")) mode = BROTLI_MODE_FONT;
    else if (ends_with(f.key, ".js") || ends_with(f.key, ".css") || ends_with(f.key, ".html")) mode = BROTLI_MODE_TEXT;
    if (!compress(f.bytes, mode, f.compressed)) {
      std::cerr << "korvane-embed: cannot compress " << f.key << "\n";
      return 1;
    }
    if (ends_with(f.key, ".js")) script_hashes.push_back(script_hash(f.bytes));
    if (ends_with(f.key, ".html")) {
      auto scripts = korvane::embed::inline_scripts(f.bytes);
      if (!scripts.empty()) {
        auto& list = page_hashes[f.key];
        for (auto s : scripts) list.push_back(script_hash(s));
      }
    }
  }

  std::ostringstream out;
  out << "// Generated by korvane-embed; do not edit.\n"
      << "#include <span>\n#include <string_view>\n\n#include \"shell/runtime/assets.h\"\n\n"
      << "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "// " << files[i].key << " (" << files[i].bytes.size() << " bytes)\n"
        << "constexpr char kData" << i << "[] =\n    " << cpp_string(files[i].compressed) << ";\n\n";
  if (!files.empty()) {
    out << "constexpr korvane::shell::AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      out << "    {" << cpp_text(files[i].key) << ", std::string_view(kData" << i << ", "
          << files[i].compressed.size() << ")},\n";
    out << "};\n\n";
  }
  if (!script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) out << "    " << cpp_text(h) << ",\n";
    out << "};\n\n";
  }
  std::size_t page_index = 0;
  for (const auto& [page, hashes] : page_hashes) {
    out << "constexpr std::string_view kPage" << page_index++ << "[] = {\n";
    for (const auto& h : hashes) out << "    " << cpp_text(h) << ",\n";
    out << "};\n";
  }
  if (!page_hashes.empty()) {
    out << "\nconstexpr korvane::shell::PageHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, hashes] : page_hashes)
      out << "    {" << cpp_text(page) << ", kPage" << page_index++ << "},\n";
    out << "};\n";
  }
  out << "\nconstexpr korvane::shell::EmbeddedAssets kAssets{\n"
      << "    " << (files.empty() ? "std::span<const korvane::shell::AssetEntry>()" : "kEntries") << ",\n"
      << "    " << (script_hashes.empty() ? "std::span<const std::string_view>()" : "kScriptHashes") << ",\n"
      << "    " << (page_hashes.empty() ? "std::span<const korvane::shell::PageHashes>()" : "kPages") << "};\n\n"
      << "}  // namespace\n\n"
      << "namespace " << function.substr(0, ns_end) << " {\n"
      << "const korvane::shell::EmbeddedAssets& " << function.substr(ns_end + 2) << "() { return kAssets; }\n"
      << "}\n";

  // Written beside and renamed, so an interrupted build never leaves half a source.
  auto tmp = output;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << out.str();
    if (!o.good()) {
      std::cerr << "korvane-embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "korvane-embed: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
