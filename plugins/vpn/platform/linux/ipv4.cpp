/*
 * Parses and formats the tunnel's IPv4 texts: a strict dotted-decimal reader built on
 * parse_decimal, the lenient tunnel-address split with its mask, network membership for allowed
 * IPs, and a comma splitter. parse_ipv4 and parse_allowed_ip fail on anything outside their forms,
 * while split_tunnel_address falls back to prefix 24 instead of failing.
 */
#include "plugins/vpn/platform/linux/ipv4.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

// Rejects empty text, more than max_digits digits, leading zeros ('0' alone passes) and values
// over max_value; with three digits the value stays below 1000, so the loop cannot overflow.
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits, unsigned max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  // Every part but the fourth must end at a dot, and the fourth must hold none: "1.2.3" fails on
  // its third part, and "1.2.3.4.5" fails because the last part still holds a dot.
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    bool last = part == 3;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto piece = last ? text : text.substr(0, dot);
    auto value = parse_decimal(piece, 3, 255);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Only the text is capped; the prefix field itself may hold up to 255.
std::string TunnelAddress::cidr() const { return fmt::format("{}/{}", address, prefix > 32 ? 32 : prefix); }

std::string prefix_mask_text(std::uint8_t prefix) {
  // Prefixes 0 and 32 or more are handled apart because shifting a 32-bit value by 32 is
  // undefined; prefix 20 gives ~(2^12 - 1), that is 255.255.240.0.
  std::uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - prefix)) - 1);
  return ipv4_text(mask);
}

TunnelAddress split_tunnel_address(std::string_view address) {
  TunnelAddress out;
  auto slash = address.find('/');
  out.address = std::string(address.substr(0, slash));
  if (slash != std::string_view::npos) {
    auto rest = address.substr(slash + 1);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    // "300" or "24a" fail these tests and leave the prefix at 24.
    bool digits = !rest.empty() && rest.size() <= 3;
    unsigned value = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && value <= 255) out.prefix = static_cast<std::uint8_t>(value);
  }
  out.mask = prefix_mask_text(out.prefix);
  return out;
}

// Prefix 0 matches every address without building a mask, whose shift by 32 would be undefined.
bool Ipv4Net::contains(std::uint32_t ip) const {
  if (prefix == 0) return true;
  std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - prefix)) - 1);
  return (ip & mask) == (address & mask);
}

std::optional<Ipv4Net> parse_allowed_ip(std::string_view item) {
  auto slash = item.find('/');
  auto address = parse_ipv4(item.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return Ipv4Net{*address, 32};
  // Up to two digits, 0 to 32: "/032" fails for its length and "/" with nothing after for being
  // empty.
  auto prefix = parse_decimal(item.substr(slash + 1), 2, 32);
  if (!prefix) return std::nullopt;
  return Ipv4Net{*address, static_cast<std::uint8_t>(*prefix)};
}

std::vector<std::string> split_allowed_ips(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    auto comma = text.find(',');
    auto item = base::trim_unicode_space(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
