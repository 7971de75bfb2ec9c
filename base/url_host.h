#pragma once
// The URL standard's host parser: domains (through UTS #46), IPv4 and IPv6 addresses, opaque hosts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::base::url_host {

struct Host {
  HostType type = HostType::None;
  std::string text;  // the serialised host
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

// is_opaque is set for URLs with a non-special scheme.
Result<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace korvane::base::url_host
