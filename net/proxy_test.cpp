/*
 * Checks a table of URLs against the expected loopback and printer-network verdicts, with the
 * edges of each range on both sides. The same table shows that bypassing equals either verdict and
 * that the environment policy uses the proxy exactly when neither holds. A Direct policy never
 * uses it.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

using namespace korvane;

TEST(Proxy, LoopbackAndThePrinterNetworkBypassIt) {
  struct Case {
    const char* url;
    bool loopback;
    bool printer;
  } cases[] = {
      {"http://127.0.0.1:7125/", true, true},
      {"http://127.255.0.9/", true, true},
      {"http://[::1]:8080/", true, false},
      {"https://localhost/", true, false},
      {"https://api.localhost./", true, false},
      {"http://10.2.3.4/", false, true},
      {"http://172.16.0.1/", false, true},
      {"http://172.31.255.255/", false, true},
      {"http://172.32.0.1/", false, false},
      {"http://192.168.1.20:7125/", false, true},
      {"http://100.64.0.1/", false, true},
      {"http://100.127.255.255/", false, true},
      {"http://100.128.0.1/", false, false},
      {"http://169.254.1.1/", false, false},
      {"http://198.51.100.7:7125/", false, false},
      {"https://hub.korvane.test/", false, false},
      {"https://notlocalhost/", false, false},
      {"http://[::2]/", false, false},
  };
  for (const auto& c : cases) {
    auto url = base::parse_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(net::is_loopback_host(*url), c.loopback) << c.url;
    EXPECT_EQ(net::is_printer_network_host(*url), c.printer) << c.url;
    EXPECT_EQ(net::bypasses_proxy(*url), c.loopback || c.printer) << c.url;
    EXPECT_EQ(net::uses_environment_proxy(net::Proxy::Environment, *url), !c.loopback && !c.printer) << c.url;
    // Under Direct the answer is false for every host, whatever the address.
    EXPECT_FALSE(net::uses_environment_proxy(net::Proxy::Direct, *url)) << c.url;
  }
}
