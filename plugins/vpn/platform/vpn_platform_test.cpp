/*
 * Pins the exact JSON text of each VPN status, runtime figure and configuration form, and checks
 * that parsing returns the original value or refuses wrong shapes and types.
 */
#include "plugins/vpn/platform/vpn_platform.h"

#include <gtest/gtest.h>

namespace korvane::plugins::vpn {
namespace {

using base::json::Json;

TEST(VpnStatusJson, PlainVariantsAreTheirNames) {
  EXPECT_EQ(base::json::dump(vpn_status_json(VpnStatus::disconnected())), "\"Disconnected\"");
  EXPECT_EQ(base::json::dump(vpn_status_json(VpnStatus::connecting())), "\"Connecting\"");
  EXPECT_EQ(base::json::dump(vpn_status_json(VpnStatus::connected())), "\"Connected\"");
  EXPECT_EQ(base::json::dump(vpn_status_json(VpnStatus::disconnecting())), "\"Disconnecting\"");
}

TEST(VpnStatusJson, ErrorIsAnObjectWithOneKeyHoldingOneKey) {
  auto j = vpn_status_json(VpnStatus::error("Handshake not completed in 10s"));
  EXPECT_EQ(base::json::dump(j), R"({"Error":{"message":"Handshake not completed in 10s"}})");
  EXPECT_EQ(parse_vpn_status(j), VpnStatus::error("Handshake not completed in 10s"));
}

TEST(VpnStatusJson, ParseRefusesOtherShapes) {
  // Refused in turn: a lowercase name, an empty Error, a non-string message, an extra key beside
  // Error, a number and null.
  for (const char* text : {R"("connected")", R"({"Error":{}})", R"({"Error":{"message":1}})",
                           R"({"Error":{"message":"a"},"x":1})", "5", "null"}) {
    EXPECT_FALSE(parse_vpn_status(Json::parse(text))) << text;
  }
  // Each plain status survives writing and parsing unchanged.
  for (auto s : {VpnStatus::disconnected(), VpnStatus::connected(), VpnStatus::disconnecting()}) {
    EXPECT_EQ(parse_vpn_status(vpn_status_json(s)), s);
  }
}

TEST(TunnelRuntimeStatusJson, FiveKeysWithoutRawSixWithRawLast) {
  // Aggregate order follows declaration: interface, age, rx, tx, endpoint, raw.
  TunnelRuntimeStatus s{"KorvaneVPN", -1, 10, 20, "10.0.0.1:51820", std::nullopt};
  EXPECT_EQ(base::json::dump(tunnel_runtime_status_json(s)),
            R"({"interface":"KorvaneVPN","handshake_age_sec":-1,"rx_bytes":10,"tx_bytes":20,"endpoint":"10.0.0.1:51820"})");
  s.raw = "detail";
  auto j = tunnel_runtime_status_json(s);
  ASSERT_EQ(j.size(), 6u);
  // raw is appended after the five fixed keys.
  EXPECT_EQ(std::prev(j.end()).key(), "raw");
  EXPECT_EQ(parse_tunnel_runtime_status(j), s);
}

TEST(TunnelConfigJson, RoundTripsAndRefusesWrongTypes) {
  TunnelConfig c{"vpn.example:51820", "key", "10.0.0.0/24, 10.1.0.0/16", "10.8.0.2/24", std::nullopt, 1420, true};
  auto j = tunnel_config_json(c);
  EXPECT_EQ(base::json::dump(j),
            R"({"endpoint":"vpn.example:51820","server_pubkey":"key","allowed_ips":"10.0.0.0/24, 10.1.0.0/16","address":"10.8.0.2/24","dns":null,"mtu":1420,"existing_profile_only":true})");
  EXPECT_EQ(parse_tunnel_config(j), c);
  auto bad = j;
  // 70000 does not fit the 16-bit mtu, so parsing fails.
  bad["mtu"] = 70000;
  EXPECT_FALSE(parse_tunnel_config(bad));
  bad = j;
  bad["address"] = 5;
  EXPECT_FALSE(parse_tunnel_config(bad));
  bad = j;
  // dns must be present even though its value may be null.
  bad.erase("dns");
  EXPECT_FALSE(parse_tunnel_config(bad));
}

}  // namespace
}  // namespace korvane::plugins::vpn
