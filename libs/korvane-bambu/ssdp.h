#pragma once
// The NOTIFY datagrams Bambu printers multicast on UDP port 2021, read into announcements. Pure:
// no sockets, no clock, no log.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::bambu {

enum class ConnectMode { Cloud, Lan, Unknown };

// "cloud", "lan" or "unknown".
std::string_view connect_mode_name(ConnectMode mode);

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Dotted decimal.
  std::string text() const;
  // 10/8, 172.16/12, 192.168/16 or 100.64/10; never loopback or link-local.
  bool is_private() const;
  bool operator==(const Ipv4Address&) const = default;
};

// Four decimal octets and nothing else (no leading zeros).
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

struct SsdpAnnouncement {
  std::string serial;  // 8 to 32 ASCII letters and digits, upper case
  std::string model_code;
  std::optional<std::string> device_name;
  std::optional<std::string> firmware;
  Ipv4Address host;  // always private
  ConnectMode mode = ConnectMode::Unknown;
  std::optional<bool> bound;  // true: occupied, false: free

  bool operator==(const SsdpAnnouncement&) const = default;
};

inline constexpr std::size_t kMaxSsdpDatagram = 4096;

// The announcement of one datagram, or nothing for anything that is not a well-formed Bambu
// NOTIFY from a private address. The host is the `location` header when that is a bare private
// IPv4 address, else the sender.
std::optional<SsdpAnnouncement> ssdp_parse_notify(std::span<const std::uint8_t> datagram,
                                                  Ipv4Address source);

}  // namespace korvane::bambu
