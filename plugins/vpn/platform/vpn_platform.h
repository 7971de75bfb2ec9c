#pragma once
// The VPN tunnel behind one platform interface of five asynchronous operations: start, stop,
// status, runtime_status, is_available. The command layer never touches the system's networking
// itself; on Linux the operations run in a helper process that holds CAP_NET_ADMIN.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"

namespace korvane::plugins::vpn {

// What start takes: built by quick connect from the stored server configuration.
struct TunnelConfig {
  std::string endpoint;       // host:port of the VPN server
  std::string server_pubkey;  // standard base64
  std::string allowed_ips;    // comma-separated networks, one route each
  std::string address;        // the tunnel's own IPv4 address, with or without /prefix
  std::optional<std::string> dns;  // not read
  std::uint16_t mtu = 1280;
  bool existing_profile_only = false;  // not read

  bool operator==(const TunnelConfig&) const = default;
};

struct VpnStatus {
  enum class Kind { Disconnected, Connecting, Connected, Disconnecting, Error };
  Kind kind = Kind::Disconnected;
  std::string message;  // Error only

  static VpnStatus disconnected() { return {Kind::Disconnected, {}}; }
  static VpnStatus connecting() { return {Kind::Connecting, {}}; }
  static VpnStatus connected() { return {Kind::Connected, {}}; }
  static VpnStatus disconnecting() { return {Kind::Disconnecting, {}}; }
  static VpnStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const VpnStatus&) const = default;
};

struct TunnelRuntimeStatus {
  std::string interface;
  std::int64_t handshake_age_sec = -1;  // -1 before the first handshake
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::string endpoint;
  std::optional<std::string> raw;  // left out of the JSON form when absent

  bool operator==(const TunnelRuntimeStatus&) const = default;
};

// Absent: a tunnel was already running. Otherwise the allowed-IP items whose route was added.
using StartResult = base::Result<std::optional<std::vector<std::string>>>;

class VpnPlatform {
 public:
  virtual ~VpnPlatform() = default;
  virtual boost::asio::awaitable<StartResult> start(TunnelConfig config) = 0;
  virtual boost::asio::awaitable<base::Status> stop() = 0;
  virtual boost::asio::awaitable<base::Result<VpnStatus>> status() = 0;
  // "Tunnel is not running" without a running tunnel.
  virtual boost::asio::awaitable<base::Result<TunnelRuntimeStatus>> runtime_status() = 0;
  virtual boost::asio::awaitable<base::Result<bool>> is_available() = 0;
};

inline constexpr const char* kTunnelNotRunning = "Tunnel is not running";

// "Disconnected" … as JSON strings, Error as {"Error":{"message":…}}.
base::json::Json vpn_status_json(const VpnStatus& status);
std::optional<VpnStatus> parse_vpn_status(const base::json::Json& value);
// interface, handshake_age_sec, rx_bytes, tx_bytes, endpoint[, raw].
base::json::Json tunnel_runtime_status_json(const TunnelRuntimeStatus& status);
std::optional<TunnelRuntimeStatus> parse_tunnel_runtime_status(const base::json::Json& value);
// Every member in declaration order (dns as null when absent).
base::json::Json tunnel_config_json(const TunnelConfig& config);
std::optional<TunnelConfig> parse_tunnel_config(const base::json::Json& value);

}  // namespace korvane::plugins::vpn
