#pragma once
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::hub {

// Admits plain http only to literal private, loopback, link-local and carrier-grade-NAT IPv4
// addresses or to [::1], and https only to the hub host. The caller sends its request to the
// returned URL (its href), so the check and the request use one parse.
base::Result<base::Url> check_printer_endpoint(std::string_view url, std::string_view hub_host);

// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 when link_local is set, 100.64/10.
bool is_private_ipv4(std::uint32_t address, bool link_local);

}  // namespace korvane::hub
