/*
 * Converts VPN status, runtime figures and tunnel configuration to and from JSON. Each parse
 * function checks every member's presence and type and returns nullopt on any mismatch, never
 * filling a default. The writers emit members in a fixed order, which the tests pin by exact text.
 */
#include "plugins/vpn/platform/vpn_platform.h"

#include <array>
#include <limits>
#include <string_view>

namespace korvane::plugins::vpn {

using base::json::Json;

namespace {

// Index equals the Kind value for the four plain kinds; Error, value 4, falls outside the array,
// so vpn_status_json handles it before indexing.
constexpr std::array<std::string_view, 4> kPlainNames = {"Disconnected", "Connecting", "Connected",
                                                         "Disconnecting"};

// A missing key and a non-string value both give nullopt, so callers cannot tell them apart.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only unsigned JSON numbers pass, so a negative count such as -1 for rx_bytes is refused.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

Json vpn_status_json(const VpnStatus& status) {
  if (status.kind == VpnStatus::Kind::Error) {
    Json inner = Json::object();
    inner["message"] = status.message;
    Json outer = Json::object();
    outer["Error"] = std::move(inner);
    return outer;
  }
  // Kind used directly as the index; for example, Connected is 2, giving "Connected".
  return std::string(kPlainNames[static_cast<std::size_t>(status.kind)]);
}

std::optional<VpnStatus> parse_vpn_status(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kPlainNames.size(); ++i) {
      // Matching is exact and case-sensitive, so "connected" finds no entry and is refused.
      if (text == kPlainNames[i]) return VpnStatus{static_cast<VpnStatus::Kind>(i), {}};
    }
    return std::nullopt;
  }
  // The error form must be an object with exactly one member; any extra key is refused.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("Error");
  // The inner object must hold exactly one member, and that member must be a string message.
  if (it == value.end() || !it->is_object() || it->size() != 1) return std::nullopt;
  auto message = string_member(*it, "message");
  if (!message) return std::nullopt;
  return VpnStatus::error(std::move(*message));
}

Json tunnel_runtime_status_json(const TunnelRuntimeStatus& status) {
  Json j = Json::object();
  j["interface"] = status.interface;
  j["handshake_age_sec"] = status.handshake_age_sec;
  j["rx_bytes"] = status.rx_bytes;
  j["tx_bytes"] = status.tx_bytes;
  j["endpoint"] = status.endpoint;
  // raw is written last and only when present, so an absent raw leaves five keys.
  if (status.raw) j["raw"] = *status.raw;
  return j;
}

std::optional<TunnelRuntimeStatus> parse_tunnel_runtime_status(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  TunnelRuntimeStatus s;
  auto interface = string_member(value, "interface");
  auto endpoint = string_member(value, "endpoint");
  auto rx = unsigned_member(value, "rx_bytes");
  auto tx = unsigned_member(value, "tx_bytes");
  auto age = value.find("handshake_age_sec");
  // handshake_age_sec may be signed, since -1 means no handshake, but must be an integer.
  if (!interface || !endpoint || !rx || !tx || age == value.end() || !age->is_number_integer()) return std::nullopt;
  // An unsigned value above the int64 maximum, such as 2^63, would not fit the signed read below,
  // so it is refused.
  if (age->is_number_unsigned() && age->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  s.interface = std::move(*interface);
  s.endpoint = std::move(*endpoint);
  s.rx_bytes = *rx;
  s.tx_bytes = *tx;
  s.handshake_age_sec = age->get<std::int64_t>();
  // raw is optional, but when present it must be a string; a null raw is refused.
  if (value.contains("raw")) {
    auto raw = string_member(value, "raw");
    if (!raw) return std::nullopt;
    s.raw = std::move(*raw);
  }
  return s;
}

Json tunnel_config_json(const TunnelConfig& config) {
  Json j = Json::object();
  j["endpoint"] = config.endpoint;
  j["server_pubkey"] = config.server_pubkey;
  j["allowed_ips"] = config.allowed_ips;
  j["address"] = config.address;
  // An absent dns is written as null rather than left out, so the key is always present.
  j["dns"] = base::json::or_null(config.dns);
  j["mtu"] = config.mtu;
  j["existing_profile_only"] = config.existing_profile_only;
  return j;
}

std::optional<TunnelConfig> parse_tunnel_config(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  TunnelConfig c;
  auto endpoint = string_member(value, "endpoint");
  auto pubkey = string_member(value, "server_pubkey");
  auto allowed = string_member(value, "allowed_ips");
  auto address = string_member(value, "address");
  auto mtu = unsigned_member(value, "mtu");
  auto existing = value.find("existing_profile_only");
  auto dns = value.find("dns");
  // mtu above 65535 is refused before the 16-bit cast; otherwise 70000 would silently become 4464.
  // dns must be present as null or a string.
  if (!endpoint || !pubkey || !allowed || !address || !mtu || *mtu > 0xFFFF || existing == value.end() ||
      !existing->is_boolean() || dns == value.end() || !(dns->is_null() || dns->is_string())) {
    return std::nullopt;
  }
  c.endpoint = std::move(*endpoint);
  c.server_pubkey = std::move(*pubkey);
  c.allowed_ips = std::move(*allowed);
  c.address = std::move(*address);
  if (dns->is_string()) c.dns = dns->get<std::string>();
  c.mtu = static_cast<std::uint16_t>(*mtu);
  c.existing_profile_only = existing->get<bool>();
  return c;
}

}  // namespace korvane::plugins::vpn
