/*
 * Decides whether a URL may be used as a printer endpoint. The text is parsed once, then plain
 * http is admitted only for literal private-range IPv4 addresses or the IPv6 loopback, and https
 * only for a domain host equal to the given hub host. The parsed URL itself is returned, so the
 * request goes to exactly the host that was checked.
 */
#include "lib/endpoint.h"

#include <fmt/format.h>

namespace korvane::hub {

bool is_private_ipv4(std::uint32_t address, bool link_local) {
  const unsigned a = address >> 24, b = (address >> 16) & 0xFF;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (link_local && a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

base::Result<base::Url> check_printer_endpoint(std::string_view text, std::string_view hub_host) {
  auto parsed = base::parse_url(text);
  if (!parsed.ok()) return base::err(fmt::format("Invalid URL: {}", parsed.error()));
  auto& url = *parsed;
  if (!url.has_host() || url.host_type == base::HostType::Empty) return base::err("Invalid URL: missing host");

  bool admitted = false;
  if (url.scheme == "http") {
    if (url.host_type == base::HostType::IPv4) {
      admitted = is_private_ipv4(url.ipv4, true);
    } else if (url.host_type == base::HostType::IPv6) {
      static constexpr std::array<uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
      admitted = url.ipv6 == loopback;
    }
  } else if (url.scheme == "https") {
    admitted = url.host_type == base::HostType::Domain && url.host == hub_host;
  }
  if (!admitted) return base::err(fmt::format("Blocked: {} is not a trusted printer endpoint", text));
  return parsed;
}

}  // namespace korvane::hub
