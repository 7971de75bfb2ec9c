/*
 * Runs the front end's stop and status commands over a VpnPlatform and sends status changes to
 * listeners. Only stop takes the operation lock. vpn_status answers with the same JSON form of
 * VpnStatus that the events carry.
 */
#include "plugins/vpn/tunnel_status.h"

namespace korvane::plugins::vpn {

void emit_vpn_status(shell::App& app, const VpnStatus& status) { app.emit(kVpnStatusEvent, vpn_status_json(status)); }

boost::asio::awaitable<shell::Reply> vpn_stop(shell::App& app, VpnPlatform& platform, VpnOpLock& lock) {
  // The guard lives until the coroutine returns, so a second caller waits until both of this
  // stop's events are sent.
  auto guard = co_await lock.lock();
  emit_vpn_status(app, VpnStatus::disconnecting());
  auto stopped = co_await platform.stop();
  // On failure the last status sent stays Disconnecting.
  if (!stopped.ok()) co_return shell::Reply::failure(stopped.error());
  emit_vpn_status(app, VpnStatus::disconnected());
  co_return shell::Reply::ok(vpn_status_json(VpnStatus::disconnected()));
}

boost::asio::awaitable<shell::Reply> vpn_status(VpnPlatform& platform) {
  auto status = co_await platform.status();
  if (!status.ok()) co_return shell::Reply::failure(status.error());
  co_return shell::Reply::ok(vpn_status_json(*status));
}

boost::asio::awaitable<shell::Reply> vpn_runtime_status(VpnPlatform& platform) {
  auto status = co_await platform.runtime_status();
  if (!status.ok()) co_return shell::Reply::failure(status.error());
  co_return shell::Reply::ok(tunnel_runtime_status_json(*status));
}

}  // namespace korvane::plugins::vpn
