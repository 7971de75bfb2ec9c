#pragma once
// Which URLs a printer fetch, and every redirect the printer client follows, may reach.
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::hub::printer_http {

// Plain http to a literal IPv4 address in 10/8, 127/8, 172.16/12, 192.168/16 or 100.64/10, any
// port; else "Blocked: {href} is outside the printer network".
base::Status check_printer_network(const base::Url& url);

// WHATWG parse ("Invalid URL: {reason}"), then check_printer_network. Requests go to the href of
// the URL answered here, so the check and the request read one parse.
base::Result<base::Url> parse_printer_url(std::string_view text);

}  // namespace korvane::hub::printer_http
