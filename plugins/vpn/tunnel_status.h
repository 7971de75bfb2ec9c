#pragma once
// The VPN's status towards the front end: the event vpn-status-changed, the process-wide
// operation lock that orders connect and stop, and the steps of vpn_stop, vpn_status and
// vpn_runtime_status over the platform.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "plugins/vpn/platform/vpn_platform.h"
#include "shell/runtime/app.h"

namespace korvane::plugins::vpn {

inline constexpr const char* kVpnStatusEvent = "vpn-status-changed";

// Taken only by vpn_quick_connect and vpn_stop; waiters are served in arrival order. One per
// process, managed by the plugin from its set-up on.
class VpnOpLock {
 public:
  explicit VpnOpLock(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}
  boost::asio::awaitable<base::AsyncMutex::Guard> lock() { return mutex_.lock(); }

 private:
  base::AsyncMutex mutex_;
};

// To every window and listener; never blocks and never fails the sender.
void emit_vpn_status(shell::App& app, const VpnStatus& status);

// Disconnecting, the platform's stop, Disconnected, all under the operation lock; a failed stop
// answers its text and sends nothing more.
boost::asio::awaitable<shell::Reply> vpn_stop(shell::App& app, VpnPlatform& platform, VpnOpLock& lock);
// No lock, no event.
boost::asio::awaitable<shell::Reply> vpn_status(VpnPlatform& platform);
boost::asio::awaitable<shell::Reply> vpn_runtime_status(VpnPlatform& platform);

}  // namespace korvane::plugins::vpn
