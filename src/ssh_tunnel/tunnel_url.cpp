/*
 * Builds the tunnel's WebSocket address from a base address and decides whether the access token
 * may go to it. ws_tunnel_url only rewrites text. check_tunnel_url parses that text and admits ws
 * only to an IPv4 literal that is_private_ipv4 accepts, and wss to such a host or to hub_host.
 * Refusals carry the address without credentials.
 */
#include "ssh_tunnel/tunnel_url.h"

#include <fmt/format.h>

#include "lib/endpoint.h"

namespace korvane::hub::ssh {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ws_tunnel_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out;
  if (starts_with_nocase(base_url, "https://")) out = "wss://" + std::string(base_url.substr(8));
  else if (starts_with_nocase(base_url, "http://")) out = "ws://" + std::string(base_url.substr(7));
  else out = "ws://" + std::string(base_url);
  out += "/orbelund/ssh";
  return out;
}

base::Result<base::Url> check_tunnel_url(std::string_view tunnel_url, std::string_view hub_host) {
  auto parsed = base::parse_url(tunnel_url);
  if (!parsed.ok()) return base::err(fmt::format("Invalid URL: {}", parsed.error()));
  const base::Url& url = *parsed;
  if (!url.has_host() || url.host_type == base::HostType::Empty) return base::err("Invalid URL: missing host");
  const bool printer_host = url.host_type == base::HostType::IPv4 && is_private_ipv4(url.ipv4, /*link_local=*/false);
  // An exact comparison: an empty hub_host admits no domain, and a longer name that only starts
  // with hub_host does not match.
  const bool hub = url.host_type == base::HostType::Domain && !hub_host.empty() && url.host == hub_host;
  if ((url.scheme == "ws" && printer_host) || (url.scheme == "wss" && (printer_host || hub))) return parsed;
  // The text reaches the page: never with a user name or password in it.
  base::Url shown = url;
  shown.username.clear();
  shown.password.clear();
  return base::err(fmt::format("Blocked: {} is not a trusted tunnel endpoint", shown.href()));
}

}  // namespace korvane::hub::ssh
