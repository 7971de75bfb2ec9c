#pragma once
// CPU time and resident memory of this process and of another one, as the kernel counts them.
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace korvane::bambu::fleet {

struct CpuTime {
  double user = 0;  // seconds
  double sys = 0;
  double total() const { return user + sys; }
  CpuTime operator-(const CpuTime& earlier) const { return {user - earlier.user, sys - earlier.sys}; }
};

// Every thread of this process, from getrusage.
CpuTime self_cpu();
// From /proc/<pid>/stat, in clock ticks; empty when the process is gone.
std::optional<CpuTime> process_cpu(pid_t pid);

// Resident set size in bytes, from /proc/<pid>/statm; empty when the process is gone.
std::optional<std::size_t> process_rss(pid_t pid);
std::size_t self_rss();

}  // namespace korvane::bambu::fleet
