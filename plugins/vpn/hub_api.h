#pragma once
// The hub's device API: registering this computer as a VPN device, and fetching the tunnel
// configuration the hub keeps for its MAC address. Neither reads or writes the registration
// store; the callers decide what to save. "[vpn]" lines go to the given sink and never hold the
// access token, which travels only in the Authorization header (and never to another origin).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "net/status.h"
#include "plugins/vpn/registration.h"
#include "plugins/vpn/vpn_error.h"
#include "plugins/vpn/vpn_log.h"

namespace korvane::plugins::vpn {

struct HubSettings {
  // https, scheme and host without a trailing slash; the request paths are appended as they stand.
  std::string base_address;
  // A CA bundle trusted instead of the system's store; empty: the system's.
  std::string ca_file;
  // From the start of the request to the last byte of the reply body, redirects included.
  std::chrono::milliseconds time_limit{30000};
  LineSink print = stderr_line;
};

// One per process: its HTTP client is built on the first request and shared by all later ones.
class HubApi {
 public:
  HubApi(boost::asio::any_io_executor executor, HubSettings settings);
  ~HubApi();
  HubApi(const HubApi&) = delete;
  HubApi& operator=(const HubApi&) = delete;

  const HubSettings& settings() const;

  // POST /register, then the configuration fetch for the same MAC address; its result.
  boost::asio::awaitable<VpnResult<ServerConfig>> register_device(std::string access_token, std::string host_name,
                                                                  std::string mac_address, std::string public_key);
  // GET /api/v1/vpn/my-config?mac_address=…
  boost::asio::awaitable<VpnResult<ServerConfig>> fetch_vpn_config(std::string access_token, std::string mac_address);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---- The pieces of the two exchanges, apart from the network ----

// "KorvaneHub/0.1.0 (korvane-shell)".
std::string vpn_user_agent();
// Every byte outside [0-9A-Za-z:._~-] as %XX; a real MAC address stays as it is.
std::string mac_for_url(std::string_view mac_address);
// {"device_name":…,"mac_address":…,"device_type":"desktop","os":"windows","public_key":…,"version":"0.1.0"}
std::string register_device_body(std::string_view host_name, std::string_view mac_address,
                                 std::string_view public_key);

struct RegisterDeviceConfig {
  std::optional<std::string> server_public_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> allowed_ips;
  std::optional<std::string> client_ip;
};

// The registration reply as it is read; only written to the diagnostic line, never used.
struct RegisterDeviceResponse {
  std::optional<bool> success;
  std::optional<std::string> server_public_key;
  std::optional<std::string> server_endpoint;
  std::optional<base::json::Json> allowed_ips;
  std::optional<std::string> client_ip;
  std::optional<std::string> device_id;
  std::optional<RegisterDeviceConfig> config;
};

// One JSON object; unknown members skipped, null as absent, a known member twice refused.
base::Result<RegisterDeviceResponse> parse_register_response(std::string_view body);
// RegisterDeviceResponse { success: Some(true), server_public_key: None, … }
std::string describe_register_response(const RegisterDeviceResponse& response);
// The ServerConfig of a configuration reply, members examined in a fixed order.
VpnResult<ServerConfig> server_config_from_reply(const base::json::Json& reply);
using net::status_text;

}  // namespace korvane::plugins::vpn
