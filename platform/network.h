#pragma once
// The machine's network interfaces and their addresses.
//
// The Windows build keeps the addresses whose duplicate-address detection state is "preferred",
// that is addresses in use. On Linux that is an address whose link is up (`link_up`) and that is
// not tentative (`tentative` covers both "detection still running" and "detection failed"):
// callers keep exactly those.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane::platform {

struct InterfaceAddress {
  std::string interface_name;
  unsigned interface_index = 0;
  bool is_ipv6 = false;
  std::array<uint8_t, 4> ipv4{};   // when !is_ipv6, in network order (192.168.1.20 is {192,168,1,20})
  std::array<uint8_t, 16> ipv6{};  // when is_ipv6
  bool link_up = false;            // the interface is up (IFF_UP)
  bool tentative = false;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every address of every interface: interfaces in the order the system lists them, each
  // interface's addresses in the system's order. The error text is the system's.
  virtual base::Result<std::vector<InterfaceAddress>> list() = 0;
};

// Reads links and addresses from the kernel over rtnetlink, which (unlike getifaddrs) also tells
// which addresses are tentative.
class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  base::Result<std::vector<InterfaceAddress>> list() override;
};

std::unique_ptr<NetworkInterfaces> make_system_network_interfaces();

}  // namespace korvane::platform
