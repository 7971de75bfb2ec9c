/*
 * Exercises the hub API pieces that need no network: the registration body, MAC encoding, the user
 * agent and status texts. It also checks the reading of the registration reply and the mapping of
 * configuration replies to ServerConfig. The configuration cases build replies from the three
 * required members in kBase plus one member under test, then compare the routes, the fallback
 * flag, the MTU or the error text.
 */
#include "plugins/vpn/hub_api.h"

#include <gtest/gtest.h>

namespace korvane::plugins::vpn {
namespace {

using base::json::Json;

TEST(HubApiPieces, RegistrationBodyIsCompactWithItsMembersInOrder) {
  // The members are expected compact and in a fixed order, so any change to the body layout breaks
  // this exact comparison.
  EXPECT_EQ(register_device_body("studio-pc", "0A:1B:2C:3D:4E:5F", "pub+key/="),
            R"({"device_name":"studio-pc","mac_address":"0A:1B:2C:3D:4E:5F","device_type":"desktop",)"
            R"("os":"windows","public_key":"pub+key/=","version":"0.1.0"})");
  // Outside text is escaped, never spliced.
  EXPECT_EQ(register_device_body("a\"b", "m", "k"),
            R"({"device_name":"a\"b","mac_address":"m","device_type":"desktop","os":"windows",)"
            R"("public_key":"k","version":"0.1.0"})");
}

TEST(HubApiPieces, MacAddressIsPercentEncodedOutsideTheSafeSet) {
  struct Case {
    std::string mac, url;
  } cases[] = {
      {"0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"},
      {"aa-bb.cc_dd~ee", "aa-bb.cc_dd~ee"},
      {"00:00 &x=1", "00:00%20%26x%3D1"},
      {"a/b?c#d%", "a%2Fb%3Fc%23d%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_for_url(c.mac), c.url) << c.mac;
}

TEST(HubApiPieces, UserAgentNamesProductVersionAndFramework) {
  EXPECT_EQ(vpn_user_agent(), "KorvaneHub/0.1.0 (korvane-shell)");
}

TEST(HubApiPieces, StatusTextCarriesTheReasonPhrase) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code with no known reason phrase still prints its number, followed by the placeholder text.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(RegisterResponse, EmptyObjectHasEveryMemberAbsent) {
  auto r = parse_register_response("{}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(describe_register_response(*r),
            "RegisterDeviceResponse { success: None, server_public_key: None, server_endpoint: None, "
            "allowed_ips: None, client_ip: None, device_id: None, config: None }");
}

TEST(RegisterResponse, PresentMembersAreShownWithTheirValues) {
  auto r = parse_register_response(
      R"({"device_id":"d-1","success":false,"allowed_ips":["10.0.0.0/24",5],"server_public_key":"S\"K",)"
      R"("extra":1,"extra":2,"client_ip":null,"config":{"endpoint":"vpn:51820","other":[1]}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->success, false);
  EXPECT_EQ(describe_register_response(*r),
            "RegisterDeviceResponse { success: Some(false), server_public_key: Some(\"S\\\"K\"), "
            "server_endpoint: None, allowed_ips: Some([\"10.0.0.0/24\",5]), client_ip: None, "
            "device_id: Some(\"d-1\"), config: Some(RegisterDeviceConfig { server_public_key: None, "
            "endpoint: Some(\"vpn:51820\"), allowed_ips: None, client_ip: None }) }");
}

TEST(RegisterResponse, RefusedShapes) {
  for (const char* body : {
           "",                                     // no JSON
           "not json",                             //
           "[]",                                   // not an object
           "{} {}",                                // trailing value
           R"({"success":"yes"})",                 // wrong type
           R"({"device_id":7})",                   //
           R"({"config":"x"})",                    //
           R"({"config":{"endpoint":1}})",         //
           R"({"success":true,"success":true})",   // a known member twice
           R"({"config":{"endpoint":"a","endpoint":"b"}})",
           "{\"device_id\":\"\xFF\"}",              // invalid UTF-8
       }) {
    EXPECT_FALSE(parse_register_response(body).ok()) << body;
  }
  auto dup = parse_register_response(R"({"device_id":"a","device_id":"b"})");
  ASSERT_FALSE(dup.ok());
  // The exact text comes from refuse_reply with the repeated member's name.
  EXPECT_EQ(dup.error(), "duplicate field `device_id`");
}

TEST(RegisterResponse, DeepNestingIsRefusedWithoutRecursing) {
  // 100000 brackets is far past the depth bound; the test asks only for a refusal without a crash.
  std::string deep = R"({"allowed_ips":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_register_response(deep).ok());
}

// The same bound as every other reader: 127 levels read, the 128th is refused.
TEST(RegisterResponse, TheHundredTwentyEighthLevelIsRefusedLikeEverywhere) {
  for (int levels : {2, 127, 128, 129}) {
    // The reply's object is the first level.
    const std::string text = R"({"allowed_ips":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    const bool read = levels < 128;
    EXPECT_EQ(parse_register_response(text).ok(), read) << levels;
    EXPECT_EQ(base::json::parse_strict(text).ok(), read) << levels;
  }
}

// Json::parse is used rather than the strict reader, so these tests feed server_config_from_reply
// directly and rely on well-formed inputs.
VpnResult<ServerConfig> config_of(const char* text) { return server_config_from_reply(Json::parse(text)); }

// The three required members without allowed_ips or mtu, so each case adds exactly the one member
// it tests.
constexpr const char* kBase = R"("server_public_key":"SPK","server_endpoint":"vpn.example:51820","client_ip":"100.64.0.7")";

TEST(ConfigReply, FullReply) {
  auto c = config_of(
      R"({"server_public_key":"SPK","server_endpoint":"vpn.example:51820","client_ip":"100.64.0.7/32",)"
      R"("allowed_ips":["10.0.0.0/24","10.1.0.0/24"],"mtu":1420,"dns":"10.0.0.1"})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c.value().server_pubkey, "SPK");
  EXPECT_EQ(c.value().server_endpoint, "vpn.example:51820");
  EXPECT_EQ(c.value().address, "100.64.0.7/32");
  EXPECT_EQ(c.value().allowed_ips, (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/24"}));
  // A present array of routes clears the fallback flag.
  EXPECT_FALSE(c.value().legacy_route_fallback);
  EXPECT_EQ(c.value().mtu, 1420);
  EXPECT_EQ(c.value().dns, std::nullopt);  // the reply's dns is ignored
}

TEST(ConfigReply, MissingMembersInTheirOrder) {
  struct Case {
    const char* reply;
    const char* message;
  } cases[] = {
      {"{}", "Missing server_public_key in config"},
      {"[]", "Missing server_public_key in config"},
      {"\"text\"", "Missing server_public_key in config"},
      {"null", "Missing server_public_key in config"},
      {R"({"server_endpoint":"e"})", "Missing server_public_key in config"},
      {R"({"server_public_key":5,"server_endpoint":"e","client_ip":"c"})", "Missing server_public_key in config"},
      {R"({"server_public_key":"k"})", "Missing server_endpoint in config"},
      {R"({"server_public_key":"k","server_endpoint":null,"client_ip":"c"})", "Missing server_endpoint in config"},
      {R"({"server_public_key":"k","server_endpoint":"e"})", "Missing client_ip in config"},
      {R"({"server_public_key":"k","server_endpoint":"e","client_ip":["c"]})", "Missing client_ip in config"},
  };
  for (const auto& c : cases) {
    auto r = config_of(c.reply);
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().kind, VpnError::Kind::NetworkError);
    EXPECT_EQ(r.error().message, c.message) << c.reply;
    // text() prefixes "Network error: " to the message, which these cases rely on.
    EXPECT_EQ(r.error().text(), std::string("Network error: ") + c.message);
  }
}

TEST(ConfigReply, AllowedIpsAndTheFallbackFlag) {
  struct Case {
    const char* member;  // appended to the base members; empty: absent
    std::vector<std::string> ips;
    bool fallback;
  } cases[] = {
      {R"("allowed_ips":"10.0.0.0/24")", {"10.0.0.0/24"}, false},
      {R"("allowed_ips":["a",5,"b",null,{"x":1}])", {"a", "b"}, false},
      {"", {}, true},
      {R"("allowed_ips":null)", {}, true},
      {R"("allowed_ips":[])", {}, false},
      {R"("allowed_ips":7)", {}, false},
      {R"("allowed_ips":{"a":"b"})", {}, false},
      {R"("allowed_ips":"")", {""}, false},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + kBase + (*c.member ? "," : "") + c.member + "}";
    auto r = server_config_from_reply(Json::parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value().allowed_ips, c.ips) << text;
    EXPECT_EQ(r.value().legacy_route_fallback, c.fallback) << text;
  }
}

TEST(ConfigReply, MtuOnlyFromAnIntegerInRange) {
  struct Case {
    const char* mtu;  // empty: absent
    std::uint16_t want;
  } cases[] = {
      {"1420", 1420}, {"576", 576},     {"65535", 65535}, {"575", 1280},  {"65536", 1280},
      {"-1", 1280},   {"1420.5", 1280}, {"1420.0", 1280}, {"1.42e3", 1280}, {"\"1420\"", 1280},
      {"null", 1280}, {"", 1280},       {"0", 1280},      {"18446744073709551615", 1280},
      {"99999999999999999999999", 1280},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + kBase + (*c.mtu ? std::string(",\"mtu\":") + c.mtu : "") + "}";
    auto r = server_config_from_reply(Json::parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value().mtu, c.want) << text;
  }
}

TEST(ConfigReply, ClientIpIsTakenUnchanged) {
  auto r = config_of(R"({"server_public_key":"k","server_endpoint":"e","client_ip":"100.64.0.7"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().address, "100.64.0.7");
  auto odd = config_of(R"({"server_public_key":"k","server_endpoint":"e","client_ip":"not an address"})");
  ASSERT_TRUE(odd.ok());
  // No address syntax is checked, so any string is copied into the config unchanged.
  EXPECT_EQ(odd.value().address, "not an address");
}

}  // namespace
}  // namespace korvane::plugins::vpn
