#pragma once
// A URL parser after the WHATWG URL Standard: the basic URL parser
// without state override, the host parser (domains, IPv4, IPv6, opaque hosts) and the URL
// serialiser. Input is taken as UTF-8 bytes. Domains go through the standard's domain to ASCII
// (UTS #46, by ICU), so full-width digits and letters, IDN labels and punycode labels come out as
// the ASCII host the request would go to, and IPv4 and forbidden-character checks see that host.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::base {

enum class HostType { None, Domain, IPv4, IPv6, Opaque, Empty };

struct Url {
  std::string scheme;              // lower-case, no ':'
  std::string username, password;  // percent-encoded as serialised
  HostType host_type = HostType::None;
  std::string host;  // serialised host: domain lower-case, IPv4 dotted decimal, IPv6 "[...]"
                     // compressed, opaque as given; empty for HostType::Empty/None
  uint32_t ipv4 = 0;               // when host_type == IPv4
  std::array<uint16_t, 8> ipv6{};  // when host_type == IPv6
  std::optional<uint16_t> port;    // absent when missing or equal to the scheme's default
  std::string path;                // serialised path ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool has_host() const;               // host_type != None
  bool special() const;                // the scheme is one of the standard's special schemes
  std::string hostname() const;        // host without IPv6 brackets
  uint16_t port_or_default() const;    // 0 when the scheme has none
  std::string href() const;            // full serialisation
  std::string path_and_query() const;  // request target: path plus "?query"

  bool operator==(const Url&) const = default;
};

// ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);
// 21 for ftp, 80 for http and ws, 443 for https and wss; none for any other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. On failure the error is a short English description such as
// "relative URL without a base" or "invalid IPv4 address".
Result<Url> parse_url(std::string_view input);
// Parses input, which may be relative, against base.
Result<Url> parse_url(std::string_view input, const Url& base);

}  // namespace korvane::base
