#pragma once
// The tunnel service that runs inside the helper: one slot for a running tunnel and the steps
// that bring it up (TUN device, address, MTU, endpoint, packet thread, handshake, link, routes)
// and take it down. The system tool is `ip`, run with argv only through the process runner.
// The "[vpn]" lines go to `log` (the plugin writes them to standard error and vpn.log), the
// "[tunnel]" lines of the packet thread to `print`.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "plugins/vpn/platform/linux/tun_device.h"
#include "plugins/vpn/platform/linux/tunnel.h"
#include "plugins/vpn/platform/vpn_platform.h"

namespace korvane::plugins::vpn::linux_tunnel {

using LogSink = std::function<void(std::string_view)>;

struct ServiceSettings {
  TunOps tun = system_tun_ops();
  // Where `ip` is looked up; none: $PATH.
  std::optional<std::string> ip_search_path;
  std::chrono::milliseconds ip_time_limit{15000};
  // The route batch gets this much more for each of its lines: thousands of routes may take
  // longer than one command.
  std::chrono::microseconds ip_time_per_batch_line{1000};
  std::chrono::milliseconds handshake_limit{10000};
  std::chrono::milliseconds address_retry_pause{500};
  std::function<void(std::chrono::milliseconds)> sleep;  // none: a real sleep
  LogSink log;
  LinePrinter print;
};

inline constexpr const char* kHandshakeFailed = "Handshake not completed in 10s";

// The limit of an `ip -batch` run of `lines` lines: `floor` and `per_line` for each line, in
// whole seconds.
std::chrono::milliseconds batch_time_limit(std::chrono::milliseconds floor, std::chrono::microseconds per_line,
                                           std::size_t lines);

class TunnelService {
 public:
  explicit TunnelService(ServiceSettings settings);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // From the slot check on; the caller logged the banner and the configuration and loaded the
  // key. A failure leaves the slot as it was and nothing of the new tunnel behind.
  StartResult start(const TunnelConfig& config, const std::string& private_key);
  void stop();
  VpnStatus status();
  base::Result<TunnelRuntimeStatus> runtime_status();
  bool is_available();

 private:
  base::ProcessResult ip(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  base::Status set_address(const std::string& address);
  void set_mtu(std::uint16_t mtu);
  // The items whose route is in place; an error when that cannot be known.
  base::Result<std::vector<std::string>> add_routes(const std::string& allowed_ips);
  void log_route_table();
  void log(std::string_view line) const;

  ServiceSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<RunningTunnel> slot_;
};

}  // namespace korvane::plugins::vpn::linux_tunnel
