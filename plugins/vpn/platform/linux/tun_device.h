#pragma once
// The Linux adapter: a new TUN device from /dev/net/tun (IFF_TUN | IFF_NO_PI), one whole IP packet
// per read or write. The device lives as long as its descriptor: closing it removes the interface
// together with its address and routes.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugins/vpn/platform/linux/fd.h"

namespace korvane::plugins::vpn::linux_tunnel {

inline constexpr const char* kTunPath = "/dev/net/tun";
inline constexpr const char* kAdapterName = "KorvaneVPN";

// The steps of bringing an adapter up, replaceable so the service runs in tests without root.
struct TunOps {
  // The device node's path when it exists.
  std::function<base::Result<std::string>()> find;
  // A non-blocking descriptor of the node (the system's error text on failure).
  std::function<base::Result<Fd>(const std::string& path)> open;
  // Attaches the descriptor to a new interface of that name; an existing one of that name fails.
  std::function<base::Status(int fd, std::string_view name)> create;
};

TunOps system_tun_ops();

}  // namespace korvane::plugins::vpn::linux_tunnel
