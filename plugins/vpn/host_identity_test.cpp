/*
 * Checks the host identity readers against fake sysfs trees built in a temporary folder, plus the
 * live machine. Each fake link is a folder holding an ifindex and an address file, written as
 * sysfs writes them. The cases cover ordering by index, all-zero and malformed addresses, and a
 * missing folder.
 */
#include "plugins/vpn/host_identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

void link(const base::testing::TempTree& tree, const std::string& name, int index, const std::string& address) {
  // A trailing newline is written as sysfs does, so the reader's line handling is exercised too.
  tree.write(fs::path(name) / "ifindex", std::to_string(index) + "\n");
  tree.write(fs::path(name) / "address", address + "\n");
}

TEST(VpnMacAddress, TheFirstLinkByIndexWithARealAddress) {
  base::testing::TempTree tree;
  // lo is skipped for its all-zero address and tun0 for its empty one; eth0 wins over wlan0 by its
  // lower index despite being created after it.
  link(tree, "lo", 1, "00:00:00:00:00:00");
  link(tree, "wlan0", 3, "a4:83:e7:01:02:03");
  link(tree, "eth0", 2, "0a:1b:2c:3d:4e:5f");
  link(tree, "tun0", 0, "");
  EXPECT_EQ(vpn_mac_address(tree.root()), "0A:1B:2C:3D:4E:5F");
}

TEST(VpnMacAddress, NoQualifyingLink) {
  base::testing::TempTree tree;
  // The missing folder is checked before any link is written, so the tree is still empty at that
  // point.
  EXPECT_EQ(vpn_mac_address(tree.root() / "missing"), "00:00:00:00:00:00");
  link(tree, "lo", 1, "00:00:00:00:00:00");
  link(tree, "tun0", 2, "");
  link(tree, "odd", 3, "zz:zz");
  EXPECT_EQ(vpn_mac_address(tree.root()), "00:00:00:00:00:00");
}

TEST(VpnMacAddress, LongerAddressesGiveTheirFirstSixBytes) {
  base::testing::TempTree tree;
  link(tree, "ib0", 4, "80:00:02:08:fe:80:00:00:00:00:00:00");
  EXPECT_EQ(vpn_mac_address(tree.root()), "80:00:02:08:FE:80");
}

TEST(VpnMacAddress, ThisMachineAnswersSomething) {
  const auto mac = vpn_mac_address();
  // Six two-digit pairs and five colons make 17 characters, whichever link is chosen.
  EXPECT_EQ(mac.size(), 17u);
}

TEST(VpnPcName, IsTheKernelsHostName) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(vpn_pc_name(), name[0] ? std::string(name) : std::string("unknown"));
}

}  // namespace
}  // namespace korvane::plugins::vpn
