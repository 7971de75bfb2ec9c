#include "printer_http/network_rule.h"

#include <fmt/format.h>

#include "lib/endpoint.h"

namespace korvane::hub::printer_http {

base::Status check_printer_network(const base::Url& url) {
  if (url.scheme == "http" && url.host_type == base::HostType::IPv4 && is_private_ipv4(url.ipv4, /*link_local=*/false))
    return {};
  // The text may reach the page and the log: never with a user name or password in it.
  base::Url shown = url;
  shown.username.clear();
  shown.password.clear();
  return base::err(fmt::format("Blocked: {} is outside the printer network", shown.href()));
}

base::Result<base::Url> parse_printer_url(std::string_view text) {
  auto parsed = base::parse_url(text);
  if (!parsed.ok()) return base::err(fmt::format("Invalid URL: {}", parsed.error()));
  if (auto st = check_printer_network(*parsed); !st.ok()) return std::move(st).take_error();
  return parsed;
}

}  // namespace korvane::hub::printer_http
