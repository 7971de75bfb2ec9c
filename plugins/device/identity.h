#pragma once
// The device identity the front end asks for, read from the system tools `scutil` and
// `ifconfig` (found through the search path; where they are absent the commands fail with the
// tools' start failure). Each call runs its tool again and waits for it, at most `time_limit`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::plugins::device {

struct ToolSettings {
  // None: $PATH.
  std::optional<std::string> search_path;
  // The tools run on the main thread, so they get a limit; then they are killed.
  std::chrono::milliseconds time_limit{5000};
};

// `scutil --get ComputerName`, trimmed.
base::Result<std::string> pc_name(const ToolSettings& tools);
// The rest of the first line of `ifconfig en0` that starts with "ether ", trimmed.
base::Result<std::string> mac_address(const ToolSettings& tools);
// SHA-256 of the name followed by the MAC, as 64 lower-case hexadecimal digits.
base::Result<std::string> fingerprint(const ToolSettings& tools);

// The MAC text of ifconfig's output; nothing without an "ether " line.
std::optional<std::string> ether_address(std::string_view output);
std::string fingerprint_of(std::string_view name, std::string_view mac);

}  // namespace korvane::plugins::device
