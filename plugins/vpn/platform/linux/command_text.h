#pragma once
// One text for a log line or an error from a finished `ip` run.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "plugins/vpn/platform/linux/ipv4.h"

namespace korvane::plugins::vpn::linux_tunnel {

// Standard output and standard error, each decoded lossily and trimmed, joined by a blank; when
// both are empty, "код возврата Some(n), вывода нет" (None without an exit code).
std::string command_output_text(const base::ProcessResult& run);

// The lines of an `ip -force -batch` run that failed, by line number (from 1), each with the
// text `ip` wrote about it, in the form of command_output_text.
std::map<std::size_t, std::string> batch_failures(const base::ProcessResult& run);

// The destinations of the routes of metric 1 in the output of `ip -4 route show dev …`: the ones
// this program adds (the kernel's own route for the address has no metric).
std::vector<Ipv4Net> metric_one_routes(std::string_view table);

}  // namespace korvane::plugins::vpn::linux_tunnel
