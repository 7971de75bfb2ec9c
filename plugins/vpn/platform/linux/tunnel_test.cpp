/*
 * Exercises the Linux tunnel end to end against an in-process peer. It covers key decoding errors,
 * start-up failures that must come before any output, and a running tunnel that handshakes,
 * forwards packets both ways, filters inbound sources and reports its figures. Each test hands
 * tunnel_start one end of a DevicePair and collects printed lines through a Lines sink, then
 * checks the device, the peer and the lines. The loop tests wait on wait_for_handshake before
 * sending traffic, and call release before checking the final stop line.
 */
#include "plugins/vpn/platform/linux/tunnel.h"

#include <gtest/gtest.h>

#include "plugins/vpn/platform/linux/test_peer.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

using namespace std::chrono_literals;
using testing::DevicePair;
using testing::ip;
using testing::ipv4_packet;
using testing::Lines;
using testing::Peer;

// Two distinct fixed keys, so each test rebuilds the same client and server identities; the peer
// is given the server secret and the client's public key.
struct Keys {
  wg::SecretKey client = wg::testing::key_from_byte(0x11);
  wg::SecretKey server = wg::testing::key_from_byte(0x22);
};

TunnelParams params_for(const Keys& keys, const std::string& endpoint) {
  TunnelParams p;
  p.private_key = testing::key_text(keys.client);
  p.server_public_key = testing::public_text(keys.server);
  p.interface_name = "KorvaneVPN";
  p.endpoint = *resolve_endpoint(endpoint);
  p.persistent_keepalive = 25;
  p.allowed_sources = {*parse_allowed_ip("10.0.0.0/24")};
  return p;
}

TEST(DecodeKey, RefusesNonCanonicalBase64AndOtherLengths) {
  // A valid 32-byte key in text is 44 characters ending in one padding sign; each case below
  // spoils it or replaces it in one way.
  const std::string key44 = testing::key_text(wg::testing::key_from_byte(7));
  struct Case {
    std::string text;
    std::string error;
  };
  // Cases: padding cut off; well-formed text of the wrong decoded length (22 characters plus two
  // padding signs decode to 16 bytes); a symbol outside the alphabet at offset 10; a length base64
  // cannot have; unused trailing bits in the last symbol; a symbol after padding. The expected
  // texts show the label argument is put into base64 errors, while the length message is passed
  // through as given.
  for (const auto& c : std::vector<Case>{
           {key44.substr(0, 43), "Invalid private key base64: Invalid padding"},
           {"AAAAAAAAAAAAAAAAAAAAAA==", "Private key must be 32 bytes"},
           {key44.substr(0, 10) + "*" + key44.substr(11), "Invalid private key base64: Invalid symbol 42, offset 10."},
           {"AAAAA", "Invalid private key base64: Invalid input length: 5"},
           {"AB==", "Invalid private key base64: Invalid last symbol 66, offset 1."},
           {"AA=A", "Invalid private key base64: Invalid symbol 65, offset 3."},
       }) {
    EXPECT_EQ(decode_key(c.text, "private key", "Private key must be 32 bytes").error(), c.error) << c.text;
  }
  // The length message is used only on failure, so a placeholder is enough for a valid key.
  EXPECT_TRUE(decode_key(key44, "private key", "x").ok());
}

// A bad private key and a bad server key each fail start with their own message, and neither
// failure prints a line.
TEST(TunnelStart, BadKeysFailBeforeAnythingIsPrintedOrOpened) {
  Keys keys;
  Lines lines;
  auto p = params_for(keys, "127.0.0.1:9");
  // Dropping the last character removes the padding, giving the first error case of the decoding
  // test.
  p.private_key = p.private_key.substr(0, 43);
  DevicePair device;
  auto r = tunnel_start(std::move(device.tunnel_end), p, lines.sink());
  EXPECT_EQ(r.error(), "Invalid private key base64: Invalid padding");
  p = params_for(keys, "127.0.0.1:9");
  p.server_public_key = "AAAAAAAAAAAAAAAAAAAAAA==";
  DevicePair device2;
  EXPECT_EQ(tunnel_start(std::move(device2.tunnel_end), p, lines.sink()).error(), "Server public key must be 32 bytes");
  EXPECT_TRUE(lines.all().empty());
  // The device given over is closed again.
  EXPECT_TRUE(device.closed_within(200ms));
}

// The endpoint text resolves, but connecting fails; rfind at position 0 checks that the error
// starts with the endpoint-specific prefix.
TEST(TunnelStart, AnIpv6EndpointCannotBeReachedFromTheIpv4Socket) {
  Keys keys;
  Lines lines;
  DevicePair device;
  auto r = tunnel_start(std::move(device.tunnel_end), params_for(keys, "[::1]:51820"), lines.sink());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to connect UDP to [::1]:51820: ", 0), 0u) << r.error();
}

TEST(TunnelLoop, HandshakeThenPacketsBothWaysAndForeignSourcesDropped) {
  Keys keys;
  Peer peer(keys.server, wg::testing::public_of(keys.client));
  Lines lines;
  DevicePair device;
  auto started = tunnel_start(std::move(device.tunnel_end), params_for(keys, peer.endpoint()), lines.sink());
  ASSERT_TRUE(started.ok()) << started.error();
  auto& tunnel = **started;
  EXPECT_EQ(tunnel.endpoint, peer.endpoint());
  // Checked before any packet is written, since the traffic checks below need a completed session.
  ASSERT_TRUE(wait_for_handshake(tunnel, 5s));
  // The handshake is in the figures as soon as it is done.
  EXPECT_GE(tunnel.stats().handshake_age_sec, 0);
  EXPECT_TRUE(lines.has("[tunnel] Creating tunnel to " + peer.endpoint()));
  EXPECT_TRUE(lines.has("[tunnel] Sending handshake initiation..."));
  EXPECT_TRUE(lines.has("[tunnel] Handshake initiation sent (148 bytes)"));
  // The bound address is printed inside Ok(...) and may be the wildcard or loopback, so only the
  // prefix up to the port is matched.
  EXPECT_TRUE(lines.has_prefix("[tunnel] UDP socket bound to Ok(0.0.0.0:") ||
              lines.has_prefix("[tunnel] UDP socket bound to Ok(127.0.0.1:"));
  EXPECT_TRUE(lines.has("[tunnel] Handshake COMPLETE — tunnel is active"));

  // Out through the tunnel.
  device.write(ipv4_packet(ip("10.8.0.2"), ip("10.0.0.1"), "ping"));
  // Polls up to 100 times at 20 ms, about two seconds, for the peer to receive the packet.
  for (int i = 0; i < 100 && peer.received().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(testing::payload_of(peer.received()[0]), "ping");

  // In from the server: a source outside the allowed IPs never reaches the device.
  peer.send(ipv4_packet(ip("192.168.5.5"), ip("10.8.0.2"), "spoofed"));
  peer.send(ipv4_packet(ip("10.0.0.1"), ip("10.8.0.2"), "pong"));
  auto in = device.read(2s);
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(testing::payload_of(in), "pong");
  EXPECT_TRUE(device.read(200ms).empty());
  EXPECT_TRUE(lines.has("[tunnel] Dropped a packet from outside the allowed IPs"));

  // The figures are the session's own at the moment they are read, with no timer tick between.
  const auto figures = tunnel.stats();
  EXPECT_GE(figures.handshake_age_sec, 0);
  EXPECT_GT(figures.tx_bytes, 0u);
  EXPECT_GT(figures.rx_bytes, 0u);

  // After release the thread is empty, and the stop line counts one packet each way; the dropped
  // spoofed packet is not among those received.
  tunnel.release();
  EXPECT_FALSE(tunnel.thread);
  EXPECT_TRUE(lines.has("[tunnel] Stopped. Sent: 1, Received: 1"));
  // The thread's end closes the device: the interface goes with it.
  EXPECT_TRUE(device.closed_within(500ms));
}

// The silent peer takes datagrams but never answers, so the wait runs its full 300 ms, returns
// false, and the loop stays running.
TEST(TunnelLoop, ASilentServerLeavesTheHandshakeOpen) {
  Keys keys;
  Peer peer(keys.server, wg::testing::public_of(keys.client), /*silent=*/true);
  Lines lines;
  DevicePair device;
  auto started = tunnel_start(std::move(device.tunnel_end), params_for(keys, peer.endpoint()), lines.sink());
  ASSERT_TRUE(started.ok()) << started.error();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_handshake(**started, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_GE(peer.datagrams(), 1u);
  // -1 is the runtime figure for no handshake yet.
  EXPECT_EQ((*started)->stats().handshake_age_sec, -1);
  EXPECT_TRUE((*started)->running->load());
  (*started)->release();
  EXPECT_TRUE(lines.has("[tunnel] Stopped. Sent: 0, Received: 0"));
  // Once stopped, the wait gives up at once.
  auto t1 = std::chrono::steady_clock::now();
  // Once the tunnel is stopped, the test demands the wait return within 1 s even though its limit
  // is 5 s.
  EXPECT_FALSE(wait_for_handshake(**started, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

// A peer holding another secret key receives the initiation, but the handshake flag stays false
// through 500 ms.
TEST(TunnelLoop, AServerWithAnotherKeyNeverCompletesTheHandshake) {
  Keys keys;
  // The peer holds a key other than the one the tunnel was given for the server.
  Peer peer(wg::testing::key_from_byte(0x33), wg::testing::public_of(keys.client));
  Lines lines;
  DevicePair device;
  auto started = tunnel_start(std::move(device.tunnel_end), params_for(keys, peer.endpoint()), lines.sink());
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(wait_for_handshake(**started, 500ms));
  EXPECT_FALSE((*started)->handshake_done->load());
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
