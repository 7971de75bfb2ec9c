/*
 * Parses a printer address into a host and a port, and keeps the whole text as the host unless
 * exactly one colon is followed by a valid port.
 */
#include "korvane-bambu/host_port.h"

#include <optional>

namespace korvane::bambu {

namespace {

// The six ASCII white-space bytes, matched without the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never exceeds 655,359 and leading zeros are harmless:
    // "00080" is 80, and "65536" fails.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

HostPort split_host_port(std::string_view address) {
  const std::string_view text = trim(address);
  const std::size_t colon = text.rfind(':');
  // `rfind` and `find` agree only when there is exactly one colon; if the port after it does not
  // parse, the whole trimmed text becomes the host.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    if (auto port = parse_port(text.substr(colon + 1))) return HostPort{std::string(text.substr(0, colon)), *port};
  }
  return HostPort{std::string(text), kMqttPort};
}

}  // namespace korvane::bambu
