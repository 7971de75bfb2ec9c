#pragma once
// The helper's side of the channel: serves exactly the five platform operations to the one
// process that started it, and ends (taking the tunnel down) when that process ends.
#include <sys/types.h>

#include "plugins/vpn/platform/linux/tunnel_service.h"

namespace korvane::plugins::vpn::linux_tunnel {

// Serves `fd` (a SOCK_SEQPACKET socket whose peer must be `parent`, under our own user id) until
// the peer closes it or `parent` is gone. The service's "[vpn]" lines travel to the peer as log
// messages. Messages from any other process are refused, as are unknown operations. The exit
// code for the helper: 0 after a normal end, 3 when the socket or its peer was refused.
int serve_helper(int fd, pid_t parent, ServiceSettings settings);

}  // namespace korvane::plugins::vpn::linux_tunnel
