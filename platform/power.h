#pragma once
// Power status from the kernel's power-supply class, in the terms of the Windows power status the
// callers are written against.
#include <cstdint>
#include <filesystem>

namespace korvane::platform {

struct PowerStatus {
  bool query_ok = false;
  uint8_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  uint8_t battery_flag = 255;    // 1 high (>66 %), 2 low (<33 %), 4 critical (<5 %), 0 in between,
                                 // plus 8 while charging; 128 no system battery, 255 unknown
};

// Mains power: an online file of a "Mains" or USB charger supply; any online one counts. Without
// one, it is read off the batteries: one "Discharging" means offline, "Charging", "Full" or
// "Not charging" online, anything else unknown.
// Battery: the first (by name) supply of type "Battery" that is present (a missing present file
// counts as present); none gives 128. Supplies of scope "Device" (a mouse, a headset) are not the
// system's and are skipped.
// A missing root is a machine without power supplies, a desktop: query_ok with 255 and 128. A
// root that cannot be read otherwise fails the query.
PowerStatus read_power_status(const std::filesystem::path& sysfs_root = "/sys/class/power_supply");

}  // namespace korvane::platform
