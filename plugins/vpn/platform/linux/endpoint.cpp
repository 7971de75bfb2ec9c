/*
 * Turns endpoint text into a socket address and back. resolve_endpoint first tries literal(),
 * which needs no lookup. Otherwise it splits off and checks the port itself, strips brackets, asks
 * getaddrinfo for the host alone, and writes the port into the first IPv4 or IPv6 result.
 * endpoint_text prints either family as host:port or [host]:port, so a literal address round-trips
 * unchanged.
 */
#include "plugins/vpn/platform/linux/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Texts longer than five digits are refused before the arithmetic, so value stays far from
  // overflow; "65536" passes this check and fails at the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a port.
std::optional<SocketAddress> literal(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text[0] == '[') {
    // Searches for "]:" rather than "]", so "[::1]" with no port fails; the host is the text
    // between the brackets.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 a{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    std::memcpy(&out.storage, &a, sizeof a);
    out.size = sizeof a;
    return out;
  }
  // The last colon splits host from port; a host that is not dotted IPv4 makes inet_pton fail, and
  // resolve_endpoint then falls back to the resolver.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in a{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  std::memcpy(&out.storage, &a, sizeof a);
  out.size = sizeof a;
  return out;
}

}  // namespace

base::Result<SocketAddress> resolve_endpoint(std::string_view endpoint) {
  if (auto l = literal(endpoint)) return *l;
  auto fail = [&](std::string_view why) {
    return base::err(fmt::format("Failed to resolve '{}': {}", endpoint, why));
  };
  auto colon = endpoint.rfind(':');
  // A text with no colon at all, such as "vpn.invalid", fails here before any lookup.
  if (colon == std::string_view::npos) return fail("invalid socket address");
  auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) return fail("invalid port value");
  std::string host(endpoint.substr(0, colon));
  // "[host]:port" with a name inside the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The lookup is limited to datagram entries. The service is null because the port was parsed
  // above and is written in after the lookup.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // A name with no addresses gets its own message, distinct from the "Failed to resolve" form used
  // for every other getaddrinfo error.
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    if (list) ::freeaddrinfo(list);
    return base::err(fmt::format("No addresses for '{}'", endpoint));
  }
  if (rc != 0) return fail(::gai_strerror(rc));
  SocketAddress out;
  // Takes the first IPv4 or IPv6 entry in resolver order and skips other families; out.size stays
  // 0 when none match.
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::memcpy(&out.storage, ai->ai_addr, ai->ai_addrlen);
    out.size = ai->ai_addrlen;
    break;
  }
  ::freeaddrinfo(list);
  if (out.size == 0) return base::err(fmt::format("No addresses for '{}'", endpoint));
  // The port is stored in network byte order after the copy, because the lookup was made without a
  // service.
  if (out.v6()) reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(*port);
  else reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(*port);
  return out;
}

std::string endpoint_text(const SocketAddress& address) {
  // INET6_ADDRSTRLEN is large enough for either family's text; the zeroed buffer leaves an empty
  // host if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = {};
  if (address.v6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace korvane::plugins::vpn::linux_tunnel
