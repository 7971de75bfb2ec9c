/*
 * Builds the script that hands the command-channel key to the application's pages, and makes a
 * fresh key for each launch. start_script splits the page origin into protocol and host, fills the
 * four placeholders of a fixed template with JSON-quoted values, and returns the script text.
 * new_channel_secret draws 32 bytes from OpenSSL's random source and hex-encodes them.
 */
#include "shell/gtk/start_script.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/json.h"

namespace korvane::shell::gtk {

namespace {
// JSON encoding yields a double-quoted string with quotes and backslashes escaped, which is also a
// valid JavaScript string literal.
std::string js_string(std::string_view text) { return base::json::dump(base::json::Json(std::string(text))); }
}  // namespace

std::string start_script(std::string_view secret, std::string_view page_origin, std::string_view raw_endpoint) {
  // location.origin is "null" for a custom scheme, so the check compares protocol and host.
  auto colon = page_origin.find("://");
  std::string protocol(page_origin.substr(0, colon == std::string_view::npos ? 0 : colon + 1));
  std::string host(colon == std::string_view::npos ? page_origin : page_origin.substr(colon + 3));
  std::string text = R"JS((() => {
  if (location.protocol !== @protocol@ || location.host !== @host@) return;
  if (Object.prototype.hasOwnProperty.call(window, "__KORVANE_IPC__")) return;
  const ipc = Object.freeze({ secret: @secret@, rawEndpoint: @endpoint@ });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__KORVANE_IPC__", { value: ipc, ...fixed });
})();
)JS";
  const std::pair<std::string_view, std::string> values[] = {
      {"@protocol@", js_string(protocol)},
      {"@host@", js_string(host)},
      {"@secret@", js_string(secret)},
      {"@endpoint@", js_string(raw_endpoint)},
  };
  // Each mark is replaced at its first occurrence only; the template holds each mark once.
  for (const auto& [mark, value] : values) {
    auto at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), value);
  }
  return text;
}

std::string new_channel_secret() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a random source the channel cannot be protected: stop rather than run open.
    std::fputs("no random source for the command channel key\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(64);
  // Each byte becomes two lowercase hex digits, so 32 bytes give 64 characters.
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace korvane::shell::gtk
