/*
 * Table test of `split_host_port` covering trimming, the port range and sign, leading zeros,
 * rejected ports that stay in the host, IPv6 literals taken whole, and empty input.
 */
#include "korvane-bambu/host_port.h"

#include <string_view>

#include <gtest/gtest.h>

namespace korvane::bambu {
namespace {

TEST(SplitHostPort, PortOnlyAfterASingleColon) {
  struct Case {
    std::string_view address;
    HostPort expected;
  };
  // A rejected port leaves the colon and everything after it in the host, while ":1884" yields an
  // empty host with port 1884.
  const Case cases[] = {
      {"192.168.1.20", {"192.168.1.20", 8883}},
      {"192.168.1.20:1884", {"192.168.1.20", 1884}},
      {"  printer.local:8883 \t", {"printer.local", 8883}},
      {"host:+1884", {"host", 1884}},
      {"host:0", {"host", 0}},
      {"host:65535", {"host", 65535}},
      {"host:00080", {"host", 80}},
      {"host:65536", {"host:65536", 8883}},
      {"host:70000", {"host:70000", 8883}},
      {"host:abc", {"host:abc", 8883}},
      {"host:", {"host:", 8883}},
      {"host:+", {"host:+", 8883}},
      {"host:-1", {"host:-1", 8883}},
      {"host: 1884", {"host: 1884", 8883}},
      {"fe80::1", {"fe80::1", 8883}},
      {"[::1]:8883", {"[::1]:8883", 8883}},
      {":1884", {"", 1884}},
      {"", {"", 8883}},
      {"   ", {"", 8883}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_host_port(c.address), c.expected) << '"' << c.address << '"';
}

}  // namespace
}  // namespace korvane::bambu
