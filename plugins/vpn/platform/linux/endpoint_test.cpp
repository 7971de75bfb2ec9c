/*
 * Checks resolve_endpoint through endpoint_text: literal addresses of both families round-trip
 * unchanged, localhost goes through the system resolver, and malformed texts give the exact
 * "Failed to resolve" messages.
 */
#include "plugins/vpn/platform/linux/endpoint.h"

#include <gtest/gtest.h>

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

TEST(ResolveEndpoint, LiteralAddressesNeedNoLookup) {
  auto v4 = resolve_endpoint("10.231.8.2:51820");
  ASSERT_TRUE(v4.ok()) << v4.error();
  EXPECT_EQ(endpoint_text(*v4), "10.231.8.2:51820");
  auto v6 = resolve_endpoint("[::1]:51820");
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_TRUE(v6->v6());
  EXPECT_EQ(endpoint_text(*v6), "[::1]:51820");
}

TEST(ResolveEndpoint, LocalNamesGoThroughTheResolver) {
  auto r = resolve_endpoint("localhost:51820");
  ASSERT_TRUE(r.ok()) << r.error();
  auto text = endpoint_text(*r);
  // Either loopback form is accepted, because the resolver's first entry for localhost depends on
  // the host's configuration.
  EXPECT_TRUE(text == "127.0.0.1:51820" || text == "[::1]:51820") << text;
}

TEST(ResolveEndpoint, MalformedTextsGiveTheResolveError) {
  // No colon at all gives the socket-address error; an out-of-range or non-numeric port gives the
  // port error. Both fail before any lookup.
  EXPECT_EQ(resolve_endpoint("vpn.invalid").error(), "Failed to resolve 'vpn.invalid': invalid socket address");
  EXPECT_EQ(resolve_endpoint("localhost:65536").error(), "Failed to resolve 'localhost:65536': invalid port value");
  EXPECT_EQ(resolve_endpoint("localhost:port").error(), "Failed to resolve 'localhost:port': invalid port value");
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
