// Reads one URL per line on standard input and prints, per line, one JSON object with the fields
// of Node's URL object (href, host, hostname, port, pathname, search, hash), or ok:false with our
// error description. compare.py lays this beside url_dump.js, which does the same with Node.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace {

nlohmann::ordered_json describe(const std::string& input) {
  const auto url = korvane::base::parse_url(input);
  if (!url) return {{"ok", false}, {"error", url.error()}};
  const std::string port = url->port ? std::to_string(*url->port) : "";
  // Node's hostname keeps the brackets of an IPv6 host; ours (Url::hostname) drops them.
  return {
      {"ok", true},
      {"href", url->href()},
      {"host", port.empty() ? url->host : url->host + ':' + port},
      {"hostname", url->host},
      {"port", port},
      {"pathname", url->path},
      {"search", url->query && !url->query->empty() ? '?' + *url->query : ""},
      {"hash", url->fragment && !url->fragment->empty() ? '#' + *url->fragment : ""},
  };
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) std::cout << describe(line).dump() << '\n';
  return 0;
}
