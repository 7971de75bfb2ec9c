/*
 * Tests ws_tunnel_url's rewriting case by case, then check_tunnel_url's admit and refuse rule with
 * its exact messages. The refusal cases are written against ws_tunnel_url's own outputs, so the
 * two functions are tested as a pair.
 */
#include "ssh_tunnel/tunnel_url.h"

#include <gtest/gtest.h>

using korvane::hub::ssh::check_tunnel_url;
using korvane::hub::ssh::ws_tunnel_url;

TEST(WsTunnelUrl, MadeFromTheBaseAddress) {
  struct Case {
    const char* base;
    const char* tunnel;
  };
  for (const Case& c : {
           Case{"http://192.0.2.10:7125/", "ws://192.0.2.10:7125/orbelund/ssh"},
           Case{"https://192.0.2.10", "wss://192.0.2.10/orbelund/ssh"},
           Case{"192.0.2.10:8080", "ws://192.0.2.10:8080/orbelund/ssh"},
           Case{"http://192.0.2.10/base//", "ws://192.0.2.10/base/orbelund/ssh"},
           Case{"", "ws:///orbelund/ssh"},
           Case{"///", "ws:///orbelund/ssh"},
           // The scheme's letter case does not matter: an upper-case https stays on TLS.
           Case{"HTTPS://192.168.1.5/", "wss://192.168.1.5/orbelund/ssh"},
           Case{"Http://192.168.1.5:7125", "ws://192.168.1.5:7125/orbelund/ssh"},
           Case{"ws://192.168.1.5", "ws://ws://192.168.1.5/orbelund/ssh"},
       })
    EXPECT_EQ(ws_tunnel_url(c.base), c.tunnel) << c.base;
}

TEST(CheckTunnelUrl, WsOnlyToThePrinterNetworkAndWssAlsoToTheHub) {
  const char* hub = "hub.korvane.tech";
  for (const char* admitted : {
           "ws://10.1.2.3/orbelund/ssh",
           "ws://127.0.0.1:8080/orbelund/ssh",
           "ws://172.16.0.1/orbelund/ssh",
           "ws://172.31.255.255/orbelund/ssh",
           "ws://192.168.1.5:7125/base/orbelund/ssh",
           "ws://100.64.0.1/orbelund/ssh",
           "ws://100.127.255.255/orbelund/ssh",
           "wss://192.168.1.5/orbelund/ssh",
           "wss://hub.korvane.tech/orbelund/ssh",
           "wss://HUB.korvane.tech:8443/orbelund/ssh",
       }) {
    auto r = check_tunnel_url(admitted, hub);
    // The error is read only when the result failed, because the ternary guards it.
    EXPECT_TRUE(r.ok()) << admitted << ": " << (r.ok() ? "" : r.error());
  }
  struct Refused {
    const char* url;
    const char* message;
  };
  for (const Refused& c : {
           Refused{"ws://192.0.2.10/orbelund/ssh", "Blocked: ws://192.0.2.10/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://169.254.1.1/orbelund/ssh", "Blocked: ws://169.254.1.1/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://172.32.0.1/orbelund/ssh", "Blocked: ws://172.32.0.1/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://100.128.0.1/orbelund/ssh", "Blocked: ws://100.128.0.1/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://hub.korvane.tech/orbelund/ssh",
                   "Blocked: ws://hub.korvane.tech/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"wss://hub.korvane.tech.evil.test/orbelund/ssh",
                   "Blocked: wss://hub.korvane.tech.evil.test/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://localhost/orbelund/ssh", "Blocked: ws://localhost/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://[::1]/orbelund/ssh", "Blocked: ws://[::1]/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://ws://192.168.1.5/orbelund/ssh",
                   "Blocked: ws://ws//192.168.1.5/orbelund/ssh is not a trusted tunnel endpoint"},
           // Credentials never reach the message.
           Refused{"ws://user:secret@192.0.2.10/orbelund/ssh",
                   "Blocked: ws://192.0.2.10/orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws:///orbelund/ssh", "Blocked: ws://orbelund/ssh is not a trusted tunnel endpoint"},
           Refused{"ws://1.2.3.4.5/orbelund/ssh", "Invalid URL: invalid IPv4 address"},
           Refused{"ws://[zz]/orbelund/ssh", nullptr},
       }) {
    auto r = check_tunnel_url(c.url, hub);
    ASSERT_FALSE(r.ok()) << c.url;
    // A null message checks only the "Invalid URL: " prefix, so the parser's own wording for
    // "[zz]" stays free to change.
    if (c.message) EXPECT_EQ(r.error(), c.message) << c.url;
    else EXPECT_EQ(r.error().rfind("Invalid URL: ", 0), 0u) << r.error();
  }
  // Without a hub host nothing but the printer network is admitted.
  EXPECT_FALSE(check_tunnel_url("wss://hub.korvane.tech/orbelund/ssh", "").ok());
}
