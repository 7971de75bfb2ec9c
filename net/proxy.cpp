/*
 * Decides whether a URL's host skips the environment's proxy. It bypasses for loopback, by address
 * or by a localhost name, and for literal IPv4 addresses in private or shared ranges. Domain names
 * outside localhost never bypass, even when they would resolve to such an address.
 */
#include "net/proxy.h"

namespace korvane::net {

bool is_loopback_host(const base::Url& url) {
  if (url.host_type == base::HostType::IPv4) return (url.ipv4 >> 24) == 127;
  if (url.host_type == base::HostType::IPv6) {
    // Only ::1 counts: the first seven elements must be zero and the last must be 1.
    for (int i = 0; i < 7; ++i)
      if (url.ipv6[i] != 0) return false;
    return url.ipv6[7] == 1;
  }
  if (url.host_type == base::HostType::Domain) {
    std::string_view h = url.host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    // One trailing dot is dropped first. The length test requires at least one character before
    // ".localhost", so "api.localhost." matches while "notlocalhost" does not.
    return h == "localhost" || (h.size() > 10 && h.substr(h.size() - 10) == ".localhost");
  }
  return false;
}

bool is_printer_network_host(const base::Url& url) {
  if (url.host_type != base::HostType::IPv4) return false;
  const std::uint32_t a = url.ipv4;
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10);
}

bool bypasses_proxy(const base::Url& url) { return is_loopback_host(url) || is_printer_network_host(url); }

bool uses_environment_proxy(Proxy policy, const base::Url& url) {
  return policy == Proxy::Environment && !bypasses_proxy(url);
}

}  // namespace korvane::net
