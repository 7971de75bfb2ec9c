#pragma once
// The IPv4 texts the hub hands out, read before any of them reaches `ip`: the tunnel address
// (with the lenient prefix rule of its mask) and the allowed-IP items (strict IPv4/prefix).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::vpn::linux_tunnel {

// Dotted decimal only: four parts of 1 to 3 digits, each 0 to 255, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(std::uint32_t address);

struct TunnelAddress {
  std::string address;  // the text up to the first "/"
  std::uint8_t prefix = 24;  // as read: 0 to 255
  std::string mask;          // dotted, all ones from prefix 32 on
  // What `ip` gets: the address with the prefix capped at 32.
  std::string cidr() const;
};
// The text after the first "/" up to the next one, as an unsigned 8-bit number with one optional
// "+"; 24 when missing or not such a number.
TunnelAddress split_tunnel_address(std::string_view address);
std::string prefix_mask_text(std::uint8_t prefix);

struct Ipv4Net {
  std::uint32_t address = 0;
  std::uint8_t prefix = 32;
  bool contains(std::uint32_t ip) const;
  bool operator==(const Ipv4Net&) const = default;
};
// An address, or an address, "/" and a prefix of 0 to 32 (digits only).
std::optional<Ipv4Net> parse_allowed_ip(std::string_view item);
// Split at commas, each item trimmed of white space, empty items dropped.
std::vector<std::string> split_allowed_ips(std::string_view text);

}  // namespace korvane::plugins::vpn::linux_tunnel
