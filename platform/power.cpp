/*
 * Lists the power-supply folder in name order, sorts each entry by its type attribute and folds
 * chargers and batteries into one Windows-style status. A charger that answers decides mains
 * power; otherwise the battery statuses decide it, and only the first present battery sets the
 * flag. Unreadable or malformed attributes become nullopt, which the folding treats as unknown.
 */
#include "platform/power.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::platform {
namespace fs = std::filesystem;
namespace {

// One sysfs attribute without its trailing newline; nullopt when missing or unreadable (some
// drivers answer a read with an error while the device is busy).
std::optional<std::string> read_attr(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<int> read_number(const fs::path& path) {
  auto text = read_attr(path);
  if (!text) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Rejects partial parses, so "12%" or an empty text gives nullopt rather than 12 or 0.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

uint8_t flag_for(std::optional<int> capacity, const std::optional<std::string>& status) {
  const bool charging = status == "Charging";
  // Without a capacity only the charging bit can be known; a missing or "Unknown" status leaves
  // the whole flag unknown (255).
  if (!capacity) {
    if (!status || *status == "Unknown") return 255;
    return charging ? 8 : 0;
  }
  // Bands by example: 80 gives 1, 50 gives 0, 20 gives 2, 3 gives 4; exactly 66 or 33 land in the
  // 0 band.
  uint8_t flag = *capacity > 66 ? 1 : *capacity < 5 ? 4 : *capacity < 33 ? 2 : 0;
  return charging ? flag | 8 : flag;
}

}  // namespace

PowerStatus read_power_status(const fs::path& sysfs_root) {
  std::error_code ec;
  fs::directory_iterator it(sysfs_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {true, 255, 128};
    return {false, 255, 255};
  }
  std::vector<fs::path> supplies;
  for (; it != fs::directory_iterator(); it.increment(ec)) supplies.push_back(it->path());
  // Directory order is unspecified; sorting makes the first battery BAT0 rather than BAT1.
  std::sort(supplies.begin(), supplies.end());

  bool any_online = false;
  bool any_offline = false;
  bool discharging = false;
  bool on_mains_by_battery = false;
  std::optional<uint8_t> battery_flag;
  for (const auto& supply : supplies) {
    const auto type = read_attr(supply / "type");
    // A missing scope file counts as system scope.
    if (!type || read_attr(supply / "scope") == "Device") continue;

    if (*type == "Mains" || type->starts_with("USB")) {
      if (auto online = read_number(supply / "online")) (*online != 0 ? any_online : any_offline) = true;
    } else if (*type == "Battery") {
      if (read_attr(supply / "present") == "0") continue;
      const auto status = read_attr(supply / "status");
      if (status == "Discharging") discharging = true;
      if (status == "Charging" || status == "Full" || status == "Not charging") on_mains_by_battery = true;
      if (!battery_flag) battery_flag = flag_for(read_number(supply / "capacity"), status);
    }
  }

  PowerStatus result{true, 255, battery_flag.value_or(128)};
  // With AC offline and a USB supply online the result is 1, since one online charger outranks any
  // offline one.
  if (any_online) result.ac_line_status = 1;
  else if (any_offline) result.ac_line_status = 0;
  else if (discharging) result.ac_line_status = 0;
  else if (on_mains_by_battery) result.ac_line_status = 1;
  return result;
}

}  // namespace korvane::platform
