/*
 * Builds the TunOps used outside tests, each step a direct system call on the TUN clone node.
 * `find` only checks that the node exists, `open` gives a non-blocking descriptor, and `create`
 * binds that descriptor to a new interface. Failures carry the strerror text, except an over-long
 * name and an existing interface, which get their own messages.
 */
#include "plugins/vpn/platform/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane::plugins::vpn::linux_tunnel {

TunOps system_tun_ops() {
  TunOps ops;
  ops.find = []() -> base::Result<std::string> {
    struct stat st {};
    if (::stat(kTunPath, &st) != 0) return base::err(std::strerror(errno));
    return std::string(kTunPath);
  };
  ops.open = [](const std::string& path) -> base::Result<Fd> {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::err(std::strerror(errno));
    return Fd(fd);
  };
  ops.create = [](int fd, std::string_view name) -> base::Status {
    ifreq req{};
    // IFNAMSIZ counts the terminating zero, so the name must be at least one byte shorter; the
    // zeroed request supplies the terminator.
    if (name.size() >= IFNAMSIZ) return base::err("interface name too long");
    std::memcpy(req.ifr_name, name.data(), name.size());
    // Always a new interface: one of that name made by anyone else is neither taken over nor
    // changed.
    req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      // With IFF_TUN_EXCL, an existing interface of that name makes the kernel answer EBUSY.
      if (errno == EBUSY) return base::err(fmt::format("an interface named {} already exists", name));
      return base::err(std::strerror(errno));
    }
    return {};
  };
  return ops;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
