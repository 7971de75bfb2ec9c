#pragma once
// One text for a log line or an error from a finished `ip` run.
#include <cstddef>
#include <map>
#include <string>

#include "base/process.h"

namespace korvane::plugins::vpn::linux_tunnel {

// Standard output and standard error, each decoded lossily and trimmed, joined by a blank; when
// both are empty, "код возврата Some(n), вывода нет" (None without an exit code).
std::string command_output_text(const base::ProcessResult& run);

// The lines of an `ip -force -batch` run that failed, by line number (from 1), each with the
// text `ip` wrote about it, in the form of command_output_text.
std::map<std::size_t, std::string> batch_failures(const base::ProcessResult& run);

}  // namespace korvane::plugins::vpn::linux_tunnel
