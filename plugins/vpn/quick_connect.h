#pragma once
// vpn_quick_connect: key pair, registration, the hub's configuration and the tunnel's start in
// one call, with vpn-status-changed on the way. What it reaches comes in one context, so that
// tests can put a stand-in in place of the hub, the platform or the event sink.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "plugins/vpn/hub_api.h"
#include "plugins/vpn/keys.h"
#include "plugins/vpn/platform/vpn_platform.h"
#include "plugins/vpn/registration.h"
#include "plugins/vpn/tunnel_status.h"
#include "plugins/vpn/vpn_log.h"
#include "shell/runtime/invoke.h"

namespace korvane::plugins::vpn {

// Held across every read-modify-write of the registration record (a snapshot, the work, the
// stores), so that no command's stores write over another's change. Taken after VpnOpLock where
// both are taken. One per process, managed by the plugin.
class RecordLock {
 public:
  explicit RecordLock(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}
  boost::asio::awaitable<base::AsyncMutex::Guard> lock() { return mutex_.lock(); }

 private:
  base::AsyncMutex mutex_;
};

// The two hub exchanges; the plugin binds them to its HubApi.
struct HubCalls {
  std::function<boost::asio::awaitable<VpnResult<ServerConfig>>(std::string access_token, std::string host_name,
                                                                std::string mac_address, std::string public_key)>
      register_device;
  std::function<boost::asio::awaitable<VpnResult<ServerConfig>>(std::string access_token, std::string mac_address)>
      fetch_vpn_config;
};

HubCalls hub_calls(std::shared_ptr<HubApi> hub);

struct VpnContext {
  std::shared_ptr<RegistrationManager> manager;
  KeyStoreContext keys;
  HubCalls hub;
  std::shared_ptr<VpnPlatform> platform;
  std::shared_ptr<VpnOpLock> op_lock;
  std::shared_ptr<RecordLock> record_lock;
  std::function<void(const VpnStatus&)> emit;
  std::function<std::string()> pc_name;
  std::function<std::string()> mac_address;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  LineSink print = stderr_line;
};

// RFC 3339 in UTC with "+00:00"; the fraction only when not zero, in 3, 6 or 9 digits.
std::string utc_time_text(std::chrono::system_clock::time_point t);

// Exactly two '.' and at least 20 bytes.
bool access_token_form_ok(std::string_view token);

// Answers "Connected" or a failure text. A failed store after the tunnel came up is logged and
// still answers Connected: the tunnel is up and the front end must know it.
boost::asio::awaitable<shell::Reply> vpn_quick_connect(VpnContext& ctx, std::optional<std::string> access_token,
                                                       bool existing_profile_only);

}  // namespace korvane::plugins::vpn
