/*
 * Builds fake power-supply trees in a temporary folder and checks what read_power_status makes of
 * them, including through on_battery, the rule callers apply. make_sysfs writes each supply's
 * attributes under a devices folder and links a class entry to it, so the reader must follow
 * directory links. Each Case names a machine, its supplies and the expected mains status, flag and
 * on-battery answer; two more tests cover a missing root and a root that is a file.
 */
#include "platform/power.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::platform {
namespace {
namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;  // attribute file -> content

// Lays the supplies out as the kernel does: class entries are links to device folders.
fs::path make_sysfs(const base::testing::TempTree& tree, const std::map<std::string, Supply>& supplies) {
  const fs::path root = tree.root() / "class" / "power_supply";
  fs::create_directories(root);
  for (const auto& [name, files] : supplies) {
    const fs::path device = fs::path("devices") / name;
    // Each attribute gets a trailing newline, as the kernel writes it, which the reader's getline
    // drops.
    for (const auto& [file, content] : files) tree.write(device / file, content + "\n");
    fs::create_directory_symlink(tree.root() / device, root / name);
  }
  return root;
}

// What the callers make of it: on battery only when offline with a known system battery.
bool on_battery(const PowerStatus& s) { return s.query_ok && s.ac_line_status == 0 && s.battery_flag < 128; }

struct Case {
  const char* name;
  std::map<std::string, Supply> supplies;
  uint8_t ac_line_status;
  uint8_t battery_flag;
  bool on_battery;
};

// Lets GoogleTest print a failing case by its name alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Supply kMains = {{"type", "Mains"}, {"online", "1"}};
const Supply kMainsUnplugged = {{"type", "Mains"}, {"online", "0"}};
Supply battery(const std::string& status, const std::string& capacity) {
  Supply s = {{"type", "Battery"}, {"present", "1"}, {"status", status}, {"scope", "System"}};
  // An empty capacity leaves the file out, exercising the branch without a capacity.
  if (!capacity.empty()) s["capacity"] = capacity;
  return s;
}
// Device scope marks the mouse as not the system's: it is skipped despite discharging at 40, so it
// changes neither mains status nor flag.
const Supply kMouse = {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "40"}};

class platform_power : public ::testing::TestWithParam<Case> {};

TEST_P(platform_power, reads_the_fake_tree) {
  base::testing::TempTree tree;
  const PowerStatus status = read_power_status(make_sysfs(tree, GetParam().supplies));
  EXPECT_TRUE(status.query_ok);
  EXPECT_EQ(status.ac_line_status, GetParam().ac_line_status);
  EXPECT_EQ(status.battery_flag, GetParam().battery_flag);
  EXPECT_EQ(on_battery(status), GetParam().on_battery);
}

// Worked examples: mouse_beside_a_laptop_battery has BAT1 charging at 10, low (2) plus charging
// (8), while the mouse never counts; battery_slot_empty has present 0, so flag 128 and on_battery
// false even offline; battery_without_capacity_or_status has neither file, so mains and flag both
// stay 255.
INSTANTIATE_TEST_SUITE_P(
    machines, platform_power,
    ::testing::Values(
        Case{"desktop", {}, 255, 128, false},
        Case{"desktop_with_a_wireless_mouse", {{"hidpp_battery_0", kMouse}}, 255, 128, false},
        Case{"desktop_with_mains_entry", {{"AC", kMains}}, 1, 128, false},
        Case{"laptop_on_mains_charging", {{"AC", kMains}, {"BAT0", battery("Charging", "80")}}, 1, 1 | 8, false},
        Case{"laptop_on_mains_full", {{"ACAD", kMains}, {"BAT0", battery("Full", "100")}}, 1, 1, false},
        Case{"laptop_unplugged", {{"AC", kMainsUnplugged}, {"BAT0", battery("Discharging", "50")}}, 0, 0, true},
        Case{"laptop_unplugged_low", {{"AC", kMainsUnplugged}, {"BAT0", battery("Discharging", "20")}}, 0, 2, true},
        Case{"laptop_unplugged_critical", {{"AC", kMainsUnplugged}, {"BAT0", battery("Discharging", "3")}}, 0, 4, true},
        Case{"usb_c_charger_online",
             {{"AC", kMainsUnplugged}, {"BAT0", battery("Charging", "50")},
              {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}}},
             1, 8, false},
        Case{"battery_only_discharging", {{"BAT0", battery("Discharging", "70")}}, 0, 1, true},
        Case{"battery_only_not_charging", {{"BAT0", battery("Not charging", "70")}}, 1, 1, false},
        Case{"battery_only_unknown_status", {{"BAT0", battery("Unknown", "70")}}, 255, 1, false},
        Case{"battery_without_capacity_or_status", {{"BAT0", {{"type", "Battery"}}}}, 255, 255, false},
        Case{"battery_without_capacity_discharging", {{"BAT0", battery("Discharging", "")}}, 0, 0, true},
        Case{"battery_slot_empty",
             {{"AC", kMainsUnplugged}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, 0, 128, false},
        Case{"mouse_beside_a_laptop_battery",
             {{"AC", kMains}, {"BAT1", battery("Charging", "10")}, {"a_mouse", kMouse}}, 1, 2 | 8, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(platform_power_root, missing_root_is_a_desktop) {
  base::testing::TempTree tree;
  const PowerStatus status = read_power_status(tree.root() / "no-such-folder");
  EXPECT_TRUE(status.query_ok);
  EXPECT_EQ(status.ac_line_status, 255);
  EXPECT_EQ(status.battery_flag, 128);
}

TEST(platform_power_root, unreadable_root_fails_the_query) {
  base::testing::TempTree tree;
  // A regular file as root makes the directory iterator fail with an error other than not-found,
  // so the query fails and on_battery answers false.
  const PowerStatus status = read_power_status(tree.write("a-file", "x"));
  EXPECT_FALSE(status.query_ok);
  EXPECT_FALSE(on_battery(status));
}

}  // namespace
}  // namespace korvane::platform
