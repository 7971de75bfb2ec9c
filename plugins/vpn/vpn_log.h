#pragma once
// The VPN's diagnostic lines. vpn_log: the tunnel steps, to standard error and appended, with
// the local time of day, to vpn.log in the local application folder (kept for ever; it is never
// truncated or rotated). The other "[vpn]", "[keys]" and "[tunnel]" lines go to standard error only.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace korvane::plugins::vpn {

inline constexpr const char* kVpnLogFile = "vpn.log";

// Where a standard-error line goes; tests put a recorder in its place.
using LineSink = std::function<void(std::string_view line)>;
// The message and a line feed to standard error, in one write; failures are ignored.
void stderr_line(std::string_view line);

// Never fails: a destination that cannot be written loses the message for that destination only.
void vpn_log(std::string_view message);
// The same with the local data folder (the parent of tech.korvane.hub) and the standard-error
// output given.
void vpn_log_to(std::string_view message, const base::Result<std::filesystem::path>& local_data_dir,
                const LineSink& to_stderr = stderr_line);

}  // namespace korvane::plugins::vpn
