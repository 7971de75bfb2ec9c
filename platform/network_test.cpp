#include "platform/network.h"

#include <net/if.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(platform_network, lists_the_loopback_address) {
  auto interfaces = make_system_network_interfaces();
  auto addresses = interfaces->list();
  ASSERT_TRUE(addresses.ok()) << addresses.error();

  const auto lo = std::find_if(addresses->begin(), addresses->end(), [](const InterfaceAddress& a) {
    return !a.is_ipv6 && a.ipv4 == std::array<uint8_t, 4>{127, 0, 0, 1};
  });
  ASSERT_NE(lo, addresses->end());
  EXPECT_EQ(lo->interface_name, "lo");
  EXPECT_EQ(lo->interface_index, ::if_nametoindex("lo"));
  EXPECT_TRUE(lo->link_up);
  EXPECT_FALSE(lo->tentative);
}

}  // namespace
}  // namespace korvane::platform
