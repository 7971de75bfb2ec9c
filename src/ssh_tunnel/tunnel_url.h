#pragma once
// The tunnel's WebSocket address, made from the printer host's base address, and the rule for
// which addresses the tunnel may reach before the access token goes out.
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::hub::ssh {

// Every trailing "/" removed, then "https://" becomes "wss://" and "http://" becomes "ws://"
// (either prefix in any letter case); anything else gets "ws://" in front; then "/orbelund/ssh".
std::string ws_tunnel_url(std::string_view base_url);

// Parses the tunnel address ("Invalid URL: {reason}", "Invalid URL: missing host") and admits ws
// only to a host of the printer network (a literal IPv4 address in 10/8, 127/8, 172.16/12,
// 192.168/16 or 100.64/10) and wss to such a host or to the hub host; anything else is
// "Blocked: {address} is not a trusted tunnel endpoint", shown without user name or password.
base::Result<base::Url> check_tunnel_url(std::string_view tunnel_url, std::string_view hub_host);

}  // namespace korvane::hub::ssh
