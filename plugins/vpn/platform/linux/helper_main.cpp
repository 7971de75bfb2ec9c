// korvane-vpn-helper: the VPN tunnel's privileged half. The VPN plugin starts it with its end of
// a socket pair as descriptor 3; it holds only CAP_NET_ADMIN (a file capability, or root), needed
// for the TUN device, the address and the routes, which the window process must never hold.
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/vpn/platform/linux/helper_protocol.h"
#include "plugins/vpn/platform/linux/helper_server.h"

namespace {

using namespace korvane::plugins::vpn::linux_tunnel;

// The `ip` runs need the capability too: with a file capability it would be lost across exec,
// so it is made ambient. Root keeps its capabilities anyway.
void pass_capability_to_children() {
  if (::getuid() == 0 && ::geteuid() == 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = 1u << CAP_NET_ADMIN;
  if ((data[0].permitted & bit) == 0) return;
  data[0].inheritable |= bit;
  if (::syscall(SYS_capset, &header, data) != 0) return;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// Installed mode 0750, owner root, group korvane-vpn, so only root and that group can run it.
// The helper asks the same of its caller itself: a copy whose mode was left open (a capability
// set by hand, without the group and mode) still serves nobody else.
bool caller_may_manage_vpn() {
  if (::getuid() == 0) return true;
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  if (::getgid() == self.st_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  if (got <= 0) return false;
  return std::find(groups.begin(), groups.begin() + got, self.st_gid) != groups.begin() + got;
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main() {
  const pid_t parent = ::getppid();
  // Before anything else: no tunnel work, no capability passed on, for a caller outside the group.
  if (!caller_may_manage_vpn()) {
    print_line(std::string("korvane-vpn-helper: refused: ") + kUserRefused);
    return kExitUserRefused;
  }
  // Raised by a file capability: nothing of the caller's environment chooses what `ip` is or
  // what it loads.
  if (::getauxval(AT_SECURE) != 0) {
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("LC_ALL", "C", 1);
  }
  pass_capability_to_children();
  std::signal(SIGPIPE, SIG_IGN);
  ServiceSettings settings;
  settings.print = print_line;
  return serve_helper(kHelperSocketFd, parent, std::move(settings));
}
