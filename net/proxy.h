#pragma once
// Which hosts never go through the environment's proxy: loopback, and the printer network (a
// proxy serves the internet and cannot reach the machines of the workshop's network).
#include "base/url.h"
#include "net/request.h"

namespace korvane::net {

// 127.0.0.0/8, ::1 and "localhost" names.
bool is_loopback_host(const base::Url& url);
// A literal IPv4 address in 10/8, 127/8, 172.16/12, 192.168/16 or 100.64/10.
bool is_printer_network_host(const base::Url& url);
bool bypasses_proxy(const base::Url& url);
// Whether a request to `url` under `policy` may use the environment's proxy settings.
bool uses_environment_proxy(Proxy policy, const base::Url& url);

}  // namespace korvane::net
