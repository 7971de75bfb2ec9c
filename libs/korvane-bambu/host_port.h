#pragma once
// A printer address as stored or typed: a host name or IP literal, optionally followed by ":" and
// a port.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::bambu {

inline constexpr std::uint16_t kMqttPort = 8883;

struct HostPort {
  std::string host;
  std::uint16_t port = kMqttPort;

  bool operator==(const HostPort&) const = default;
};

// Trims ASCII white space, then splits at the last ":" when it is the only one and a decimal port
// (an optional "+", at most 65535) follows it. Anything else is all host, with port 8883: an IPv6
// literal (two or more colons) is always taken whole.
HostPort split_host_port(std::string_view address);

}  // namespace korvane::bambu
