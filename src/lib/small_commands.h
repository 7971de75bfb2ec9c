#pragma once
// Commands the shell answers itself: the logs folder, the machine's private IPv4 addresses and
// whether it runs on battery.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/network.h"
#include "platform/opener.h"

namespace korvane::hub {

// The operating-system services these commands use, kept as one managed state so tests and the
// headless runner can swap them.
struct HostServices {
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::NetworkInterfaces> network;
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
};

base::Status open_logs_folder(platform::Opener& opener);
// Addresses in use (links that are up, no tentative ones) in private ranges, in listing order,
// without duplicates.
std::vector<std::string> local_ipv4_addresses(platform::NetworkInterfaces& network);
bool power_on_battery(const std::filesystem::path& power_supply_root);

}  // namespace korvane::hub
