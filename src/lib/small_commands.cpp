/*
 * Implements the commands the shell answers itself, each working only through the service or path
 * it is handed. It creates and opens the logs folder, lists the private IPv4 addresses that
 * printer discovery searches, and reads whether the machine is on battery.
 */
#include "lib/small_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "lib/endpoint.h"
#include "lib/paths.h"
#include "platform/power.h"

namespace korvane::hub {

namespace {
constexpr const char* kTarget = "korvane_hub_lib";
}

base::Status open_logs_folder(platform::Opener& opener) {
  auto dir = app_log_dir();
  if (!dir.ok()) return std::move(dir).take_error();
  // The folder is created before opening, so the opener never gets a missing path. The first
  // failing step's error is returned.
  if (auto st = base::create_private_dirs(*dir); !st.ok()) return st;
  return opener.open_path(*dir);
}

std::vector<std::string> local_ipv4_addresses(platform::NetworkInterfaces& network) {
  std::vector<std::string> out;
  auto listed = network.list();
  if (!listed.ok()) {
    base::log::warn(kTarget, "Не удалось перечислить сетевые интерфейсы: {}", listed.error());
    return out;
  }
  for (const auto& a : *listed) {
    if (a.is_ipv6 || !a.link_up || a.tentative) continue;
    std::uint32_t v = (std::uint32_t(a.ipv4[0]) << 24) | (std::uint32_t(a.ipv4[1]) << 16) |
                      (std::uint32_t(a.ipv4[2]) << 8) | a.ipv4[3];
    // Loopback and link-local addresses never lead to a printer.
    if (a.ipv4[0] == 127 || (a.ipv4[0] == 169 && a.ipv4[1] == 254) || !is_private_ipv4(v, false)) continue;
    auto text = fmt::format("{}.{}.{}.{}", a.ipv4[0], a.ipv4[1], a.ipv4[2], a.ipv4[3]);
    // A linear search keeps the first occurrence, so the listing order survives and an address
    // seen on two interfaces appears once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  std::string listed_text = "[";
  for (std::size_t i = 0; i < out.size(); ++i) listed_text += fmt::format("{}\"{}\"", i ? ", " : "", out[i]);
  listed_text += "]";
  base::log::info(kTarget, "Локальные адреса для поиска принтеров: {}", listed_text);
  return out;
}

bool power_on_battery(const std::filesystem::path& power_supply_root) {
  auto status = platform::read_power_status(power_supply_root);
  // A failed power query reports not on battery.
  return status.query_ok && status.ac_line_status == 0 && status.battery_flag < 128;
}

}  // namespace korvane::hub
