#pragma once
// The host name and MAC address the device registers with, from the operating system itself.
#include <filesystem>
#include <string>

namespace korvane::plugins::vpn {

// The kernel's host name; "unknown" when it cannot be read or is not valid UTF-8.
std::string vpn_pc_name();

// The first link, by interface index, whose first six hardware-address bytes are not all zero,
// as six upper-case hexadecimal pairs joined by colons (0A:1B:2C:3D:4E:5F); loopback has none.
// "00:00:00:00:00:00" when no link qualifies. `sys_class_net` is the sysfs folder of links.
std::string vpn_mac_address(const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace korvane::plugins::vpn
