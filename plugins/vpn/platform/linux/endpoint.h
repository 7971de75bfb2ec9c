#pragma once
// The server endpoint: a literal socket address is taken as it stands, a host name goes to the
// system resolver (blocking) and its first address wins.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::plugins::vpn::linux_tunnel {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  bool v6() const { return storage.ss_family == AF_INET6; }
};

// "No addresses for '{}'" or "Failed to resolve '{}': {}".
base::Result<SocketAddress> resolve_endpoint(std::string_view endpoint);
// 10.0.0.1:51820, or [::1]:51820.
std::string endpoint_text(const SocketAddress& address);

}  // namespace korvane::plugins::vpn::linux_tunnel
