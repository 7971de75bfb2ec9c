/*
 * Builds the import URL for the bambu-connect scheme and hands a sliced print file to its desktop
 * handler through a platform Opener. The hand-off checks in a fixed order: path, then suffix, then
 * handler, then the open itself. Each stage returns its own error code, and only a successful open
 * logs.
 */
#include "bambu/connect.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"

namespace korvane::hub::bambu {

namespace {

// This is the set encodeURIComponent leaves as is; the node comparison test relies on it.
bool unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')': return true;
    default: return false;
  }
}

// Compares the last ten bytes after lower-casing ASCII only. For example, "Part.GCODE.3MF"
// matches. A name that is just ".gcode.3mf" also matches.
bool ends_with_sliced_suffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".gcode.3mf";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

class NoDesktop final : public platform::Opener {
 public:
  base::Status open_uri(const std::string&) override { return base::err("no desktop"); }
  base::Status open_path(const std::filesystem::path&) override { return base::err("no desktop"); }
  bool has_default_handler(const std::string&) override { return false; }
};

}  // namespace

// One static instance, shared by every caller for the life of the program.
platform::Opener& no_desktop_opener() {
  static NoDesktop none;
  return none;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two %XX groups and a space becomes %20.
// The reserve is only a lower bound.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Both values are encoded, so an & or = in a path cannot split the query.
std::string bambu_connect_url(std::string_view path, std::string_view file_name) {
  return "bambu-connect://import-file?path=" + percent_encode(path) + "&name=" + percent_encode(file_name) +
         "&version=1.0.0";
}

std::string bambu_connect_handler_status(platform::Opener& opener) {
  return opener.has_default_handler(kConnectScheme) ? "installed" : "missing";
}

// stat follows symlinks, so a link to a regular file passes. The name comes from the path's last
// component. The raw path text, not a normalized form, goes into the URL.
base::Status bambu_connect_handoff(platform::Opener& opener, std::string_view path_text) {
  const std::filesystem::path path{std::string(path_text)};
  struct stat st {};
  const std::string name = path.filename().string();
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || name.empty() ||
      name == "." || name == ".." || !base::is_valid_utf8(name))
    return base::err("not_a_file");
  if (!ends_with_sliced_suffix(name)) return base::err("not_sliced");
  if (!opener.has_default_handler(kConnectScheme)) return base::err("not_installed");
  if (!opener.open_uri(bambu_connect_url(path_text, name)).ok()) return base::err("open_failed");
  base::log::info(kConnectTarget, "Отправка в Bambu Connect");
  return {};
}

}  // namespace korvane::hub::bambu
