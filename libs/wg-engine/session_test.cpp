/*
 * Tests that run two Session objects against each other through a shared ManualClock, feeding each
 * side's output datagrams into the other's decapsulate and checking the kind, error and size of
 * every Output. Side wraps one session with its own FakeRandom and buffer, and SessionTest pairs
 * side a (key byte 1) with side b (key byte 2) as each other's peers. Time moves only when a test
 * advances the clock, so every timer deadline can be hit to the nanosecond. The handshake() helper
 * runs the full initiation, response and confirming keepalive, which most tests need before any
 * data flows.
 */
#include "wg-engine/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/log.h"
#include "wg-engine/message.h"
#include "wg-engine/test_support.h"

namespace korvane::wg {
namespace {

using namespace std::chrono_literals;
using testing::FakeRandom;
using testing::ipv4_udp;
using testing::ipv6_packet;
using testing::key_from_byte;
using testing::public_of;
using Packet = std::vector<std::uint8_t>;

// One side of a conversation: a session with its own random source and output buffer.
struct Side {
  // `own` seeds this side's private key and `peer` the peer's public key, so Side(1, 2) and
  // Side(2, 1) are each other's peers.
  Side(std::uint8_t own, std::uint8_t peer, base::ManualClock& clock, std::uint64_t seed,
       std::function<void(SessionConfig&)> tweak = {})
      : random(seed) {
    SessionConfig c;
    c.private_key = key_from_byte(own);
    c.peer_public_key = public_of(key_from_byte(peer));
    // Setting the index to the key byte makes the top of every local index show which side sent
    // it, as the first test checks with a shift by 8.
    c.index = own;
    // The tweak runs after the defaults, so it can replace any of them, including timings and the
    // rate limiter.
    if (tweak) tweak(c);
    // The session keeps references to the clock and to `random`; `random` is declared first, so it
    // is built before the session and destroyed after it.
    session = std::make_unique<Session>(std::move(c), clock, random);
  }

  // The output of the last call, copied out of the buffer.
  struct Got {
    ResultKind kind;
    ErrorKind error;
    Packet bytes;
    InnerSource source;
  };
  // Output bytes point into the shared buffer, which the next call overwrites, so each result is
  // copied into an owning Packet before the next step runs.
  static Got copy(const Output& o) { return {o.kind, o.error, Packet(o.bytes.begin(), o.bytes.end()), o.source}; }

  // Without force an initiation within the rekey timeout of the last one answers Done.
  Got initiate(bool force = false) { return copy(session->format_handshake_initiation(buffer, force)); }
  // No source means an unknown address, so the cookie path cannot bind to one.
  Got decap(const Packet& datagram, std::optional<SourceAddress> from = std::nullopt) {
    return copy(session->decapsulate(from, datagram, buffer));
  }
  Got encap(const Packet& packet) { return copy(session->encapsulate(packet, buffer)); }
  Got timers() { return copy(session->update_timers(buffer)); }

  FakeRandom random;
  std::unique_ptr<Session> session;
  // One buffer serves every call; it is large enough for any output these tests produce.
  Packet buffer = Packet(65536);
};

// Failure text in the form kind/error/size, so a wrong result shows what came back instead.
std::string describe(const Side::Got& g) {
  return std::string(result_name(g.kind)) + "/" + std::string(error_name(g.error)) + "/" +
         std::to_string(g.bytes.size());
}

// The argument is bound once to g_, so a call such as a.timers() runs a single time although it is
// checked twice; do-while makes the macro one statement.
#define EXPECT_NETWORK(got, n)                                 \
  do {                                                            \
    const auto& g_ = (got);                                       \
    EXPECT_EQ(g_.kind, ResultKind::WriteToNetwork) << describe(g_); \
    EXPECT_EQ(g_.bytes.size(), static_cast<std::size_t>(n)) << describe(g_); \
  } while (0)

#define EXPECT_ERR(got, e)                                  \
  do {                                                      \
    const auto& g_ = (got);                                 \
    EXPECT_EQ(g_.kind, ResultKind::Err) << describe(g_);    \
    EXPECT_EQ(g_.error, e) << describe(g_);                 \
  } while (0)

#define EXPECT_DONE(got) EXPECT_EQ((got).kind, ResultKind::Done) << describe(got)

const Packet kPing = ipv4_udp({10, 99, 0, 2}, {10, 99, 0, 1}, 4000, 9000, "ping");
const Packet kPong = ipv4_udp({10, 99, 0, 1}, {10, 99, 0, 2}, 9000, 4000, "pong!");

// Header of 16 bytes, inner packet padded to a multiple of 16, then a 16-byte tag: an inner size
// of 33 gives 16 + 48 + 16 = 80, and 0 gives 32.
std::size_t data_size(std::size_t inner) { return 16 + (inner + 15) / 16 * 16 + 16; }

// The little-endian field at offset 4 is the sender index in handshake messages and the receiver
// index in data messages; offset 8 holds the data counter.
std::uint32_t sender_of(const Packet& m) { return read_le32(m.data() + 4); }
std::uint64_t counter_of(const Packet& m) { return read_le64(m.data() + 8); }

class SessionTest : public ::testing::Test {
 protected:
  // a initiates, b answers, a confirms with a keepalive that b reads.
  void handshake(Side& from, Side& to) {
    // Forced, so repeated handshakes within the rekey timeout still produce a new initiation.
    auto init = from.initiate(true);
    ASSERT_EQ(init.kind, ResultKind::WriteToNetwork) << describe(init);
    auto resp = to.decap(init.bytes);
    ASSERT_EQ(resp.kind, ResultKind::WriteToNetwork) << describe(resp);
    // With nothing queued the initiator answers the response with a keepalive, which is what
    // confirms the keys to the responder.
    auto confirm = from.decap(resp.bytes);
    ASSERT_EQ(confirm.kind, ResultKind::WriteToNetwork) << describe(confirm);
    // Reading that keepalive confirms the keys on the responder and needs no answer.
    auto none = to.decap(confirm.bytes);
    ASSERT_EQ(none.kind, ResultKind::Done) << describe(none);
  }

  // Declared before the sides because each Side takes the clock by reference while it is built;
  // the different seeds give the two sides different random streams.
  base::ManualClock clock;
  Side a{1, 2, clock, 11};
  Side b{2, 1, clock, 22};
};

TEST_F(SessionTest, HandshakeAsInitiatorAndResponder) {
  EXPECT_FALSE(a.session->stats().since_last_handshake);
  auto init = a.initiate();
  EXPECT_NETWORK(init, kInitiationSize);
  // Byte 0 is the message type: 1 for an initiation.
  EXPECT_EQ(init.bytes[0], 1);
  EXPECT_EQ(sender_of(init.bytes) >> 8, 1u);  // the session index is the top of the local index

  auto resp = b.decap(init.bytes);
  EXPECT_NETWORK(resp, kResponseSize);
  // The response's receiver field at offset 8 must echo the initiator's sender index so the
  // initiator can find its pending handshake.
  EXPECT_EQ(read_le32(resp.bytes.data() + 8), sender_of(init.bytes));
  EXPECT_EQ(sender_of(resp.bytes) >> 8, 2u);

  auto keepalive = a.decap(resp.bytes);
  EXPECT_NETWORK(keepalive, kDataMinSize);  // nothing queued: a keepalive confirms the keys
  // An empty datagram asks for queued packets; none are queued, so it is Done.
  EXPECT_DONE(a.decap({}));
  EXPECT_DONE(b.decap(keepalive.bytes));

  clock.advance(1500ms);
  // Both sides took their keys at the same clock time, so both report the full 1500 ms.
  EXPECT_EQ(a.session->stats().since_last_handshake, std::chrono::nanoseconds(1500ms));
  EXPECT_EQ(b.session->stats().since_last_handshake, std::chrono::nanoseconds(1500ms));
  // Only inner packet bytes count, and the confirming keepalive carries none.
  EXPECT_EQ(a.session->stats().tx_bytes, 0u);
}

TEST_F(SessionTest, DataBothWaysIPv4AndIPv6) {
  handshake(a, b);
  auto sealed = a.encap(kPing);
  EXPECT_NETWORK(sealed, data_size(kPing.size()));
  auto opened = b.decap(sealed.bytes);
  EXPECT_EQ(opened.kind, ResultKind::WriteToTunnelV4) << describe(opened);
  EXPECT_EQ(opened.bytes, kPing);
  // The source reported to the caller is read from the decrypted packet, here 10.99.0.2.
  EXPECT_FALSE(opened.source.v6);
  EXPECT_EQ(opened.source.bytes[0], 10);
  EXPECT_EQ(opened.source.bytes[3], 2);

  const Packet v6 = ipv6_packet(7, 33);
  auto back = b.encap(v6);
  EXPECT_NETWORK(back, data_size(v6.size()));
  auto opened6 = a.decap(back.bytes);
  EXPECT_EQ(opened6.kind, ResultKind::WriteToTunnelV6) << describe(opened6);
  EXPECT_EQ(opened6.bytes, v6);
  EXPECT_TRUE(opened6.source.v6);
  EXPECT_EQ(opened6.source.bytes[0], 0xfd);
  EXPECT_EQ(opened6.source.bytes[15], 7);

  // Counters hold inner packet sizes, not datagram sizes, and each side's tx matches the other's
  // rx.
  EXPECT_EQ(a.session->stats().tx_bytes, kPing.size());
  EXPECT_EQ(a.session->stats().rx_bytes, v6.size());
  EXPECT_EQ(b.session->stats().rx_bytes, kPing.size());
  EXPECT_EQ(b.session->stats().tx_bytes, v6.size());
}

TEST_F(SessionTest, DecryptedDataThatIsNoIpPacketIsRefused) {
  handshake(a, b);
  const Packet junk{0x11, 0x22, 0x33};
  EXPECT_ERR(b.decap(a.encap(junk).bytes), ErrorKind::InvalidPacket);
  Packet lying = kPing;
  // Bytes 2 and 3 of an IPv4 header hold the total length; raising its low byte makes the packet
  // claim more than was sealed.
  lying[3] = static_cast<std::uint8_t>(lying.size() + 40);  // claims more than was sent
  EXPECT_ERR(b.decap(a.encap(lying).bytes), ErrorKind::InvalidPacket);
  // Refused packets add nothing to rx_bytes.
  EXPECT_EQ(b.session->stats().rx_bytes, 0u);
  // Padding is not part of the packet: the stated length wins.
  Packet padded = kPing;
  padded.resize(kPing.size() + 5, 0);
  auto opened = b.decap(a.encap(padded).bytes);
  EXPECT_EQ(opened.bytes, kPing);
}

TEST_F(SessionTest, InitiationIsNotRepeatedWithinRekeyTimeoutUnlessForced) {
  auto first = a.initiate();
  EXPECT_NETWORK(first, kInitiationSize);
  // Four seconds is under the five-second rekey timeout, so an unforced call stays quiet.
  clock.advance(4s);
  EXPECT_DONE(a.initiate());
  auto forced = a.initiate(true);
  EXPECT_NETWORK(forced, kInitiationSize);
  // Every initiation takes a new local index.
  EXPECT_NE(sender_of(forced.bytes), sender_of(first.bytes));
  // Only the latest initiation is answered into a session.
  auto late = b.decap(first.bytes);
  EXPECT_NETWORK(late, kResponseSize);
  EXPECT_ERR(a.decap(late.bytes), ErrorKind::UnknownIndex);
}

TEST_F(SessionTest, PacketsQueuedBeforeTheSessionGoOutInOrderAfterIt) {
  const Packet p1 = ipv4_udp({10, 99, 0, 2}, {10, 99, 0, 1}, 1, 2, "one");
  const Packet p2 = ipv4_udp({10, 99, 0, 2}, {10, 99, 0, 1}, 1, 2, "two");
  auto init = a.encap(p1);
  EXPECT_NETWORK(init, kInitiationSize);  // no session yet: the packet waits, a handshake starts
  EXPECT_DONE(a.encap(p2));               // only queued
  auto resp = b.decap(init.bytes);
  auto first = a.decap(resp.bytes);
  EXPECT_NETWORK(first, data_size(p1.size()));
  // Each empty datagram hands out at most one queued packet, oldest first.
  auto second = a.decap({});
  EXPECT_NETWORK(second, data_size(p2.size()));
  EXPECT_DONE(a.decap({}));
  EXPECT_EQ(b.decap(first.bytes).bytes, p1);
  EXPECT_EQ(b.decap(second.bytes).bytes, p2);
}

TEST_F(SessionTest, ResponderSendsOnlyAfterTheInitiatorConfirmed) {
  auto resp = b.decap(a.initiate().bytes);
  EXPECT_DONE(b.encap(kPong));  // keys not confirmed yet: queued
  // Timers send nothing before confirmation, not even the queued packet.
  EXPECT_DONE(b.timers());
  auto keepalive = a.decap(resp.bytes);
  // The keepalive confirms b's keys but decapsulate answers Done; the queued packet comes out on
  // the next timers call.
  EXPECT_DONE(b.decap(keepalive.bytes));
  auto queued = b.timers();
  EXPECT_NETWORK(queued, data_size(kPong.size()));
  EXPECT_EQ(a.decap(queued.bytes).bytes, kPong);
}

TEST_F(SessionTest, UnconfirmedResponseIsFollowedByOurOwnHandshake) {
  b.decap(a.initiate().bytes);  // the response is lost
  EXPECT_DONE(b.encap(kPong));
  // After the rekey timeout with unconfirmed keys and data waiting, the responder starts its own
  // handshake.
  clock.advance(5s);
  EXPECT_NETWORK(b.timers(), kInitiationSize);
}

TEST_F(SessionTest, BothSidesInitiatingAtOnceStillCarryData) {
  auto init_a = a.initiate();
  auto init_b = b.initiate();
  // Each side answers the other's initiation while its own is still pending; both keypairs then
  // confirm and data flows both ways.
  auto resp_a = a.decap(init_b.bytes);
  auto resp_b = b.decap(init_a.bytes);
  EXPECT_NETWORK(resp_a, kResponseSize);
  EXPECT_NETWORK(resp_b, kResponseSize);
  auto confirm_a = a.decap(resp_b.bytes);
  auto confirm_b = b.decap(resp_a.bytes);
  EXPECT_NETWORK(confirm_a, kDataMinSize);
  EXPECT_NETWORK(confirm_b, kDataMinSize);
  EXPECT_DONE(a.decap(confirm_b.bytes));
  EXPECT_DONE(b.decap(confirm_a.bytes));
  EXPECT_EQ(b.decap(a.encap(kPing).bytes).bytes, kPing);
  EXPECT_EQ(a.decap(b.encap(kPong).bytes).bytes, kPong);
}

TEST_F(SessionTest, RetransmitsAfterRekeyTimeoutWithJitter) {
  // Zero randomness makes the first retransmission fall exactly at 5 s; later ones use real
  // jitter.
  a.random.zeros = true;  // jitter 0
  auto first = a.initiate();
  a.random.zeros = false;
  clock.advance(5s - 1ns);
  EXPECT_DONE(a.timers());
  clock.advance(1ns);
  auto again = a.timers();
  EXPECT_NETWORK(again, kInitiationSize);
  EXPECT_NE(sender_of(again.bytes), sender_of(first.bytes));
  // Bytes 8 to 40 of an initiation hold the ephemeral public key, so each retransmission is a
  // fresh handshake, not a resend.
  EXPECT_NE(Packet(again.bytes.begin() + 8, again.bytes.begin() + 40),
            Packet(first.bytes.begin() + 8, first.bytes.begin() + 40));  // a new ephemeral key
  // With random jitter the next one comes between 5 s and 5.333 s later.
  clock.advance(5s - 1ns);
  EXPECT_DONE(a.timers());
  // 5 s minus 1 ns plus 334 ms passes the 333 ms maximum jitter, so a retransmission must be due.
  clock.advance(334ms);
  EXPECT_NETWORK(a.timers(), kInitiationSize);
}

TEST_F(SessionTest, GivesUpAfterRekeyAttemptTimeAndDropsTheQueue) {
  // With jitter zero every retry lands on a 5 s mark, which makes the count below exact.
  a.random.zeros = true;
  EXPECT_NETWORK(a.encap(kPing), kInitiationSize);
  int initiations = 0;
  std::vector<ErrorKind> errors;
  for (int i = 0; i < 100; ++i) {
    clock.advance(1s);
    auto g = a.timers();
    if (g.kind == ResultKind::WriteToNetwork) ++initiations;
    if (g.kind == ResultKind::Err) errors.push_back(g.error);
  }
  // 85 / 5 = 17 tries; at 90 s the rekey attempt time runs out, which gives one HandshakeTimeout
  // and drops the queued kPing.
  EXPECT_EQ(initiations, 17);  // at 5, 10, ..., 85 s
  EXPECT_EQ(errors, std::vector<ErrorKind>{ErrorKind::HandshakeTimeout});
  // A later handshake finds nothing queued and confirms with a keepalive.
  auto resp = b.decap(a.initiate().bytes);
  EXPECT_NETWORK(a.decap(resp.bytes), kDataMinSize);
}

TEST_F(SessionTest, InitiatorRekeysAfterRekeyAfterTimeOnSend) {
  handshake(a, b);
  // 119 s is just below the 120 s rekey_after_time, so sending does not yet ask for new keys.
  clock.advance(119s);
  EXPECT_NETWORK(a.encap(kPing), data_size(kPing.size()));
  EXPECT_DONE(a.timers());
  // At 120 s the keys reach rekey_after_time.
  clock.advance(1s);
  auto still = a.encap(kPing);  // the old key still carries this packet...
  EXPECT_NETWORK(still, data_size(kPing.size()));
  auto rekey = a.timers();      // ...and a new handshake starts
  EXPECT_NETWORK(rekey, kInitiationSize);
  // The responder never rekeys on time.
  EXPECT_EQ(b.decap(still.bytes).bytes, kPing);
  EXPECT_NETWORK(b.encap(kPong), data_size(kPong.size()));
  EXPECT_DONE(b.timers());
}

TEST_F(SessionTest, KeyRotationKeepsThePreviousKeypairForPacketsInFlight) {
  handshake(a, b);
  auto old_packet = a.encap(kPing);
  // The receiver index of a data message names the keypair it was sealed under.
  const auto old_receiver = read_le32(old_packet.bytes.data() + 4);
  clock.advance(1s);
  handshake(a, b);
  auto new_packet = a.encap(kPing);
  EXPECT_NE(read_le32(new_packet.bytes.data() + 4), old_receiver);
  EXPECT_EQ(b.decap(new_packet.bytes).bytes, kPing);
  EXPECT_EQ(b.decap(old_packet.bytes).bytes, kPing);  // late, under the previous keys
  // A third handshake pushes the first keypair out.
  auto oldest = a.encap(kPing);
  // Each later handshake shifts b's keypairs one slot, and after two more the first keypair is
  // gone.
  handshake(a, b);
  handshake(a, b);
  EXPECT_ERR(b.decap(oldest.bytes), ErrorKind::UnknownIndex);
}

TEST_F(SessionTest, KeysArePastUseAfterRejectAfterTime) {
  handshake(a, b);
  auto early = a.encap(kPing);
  // 180 s is reject_after_time: the keys can no longer open anything.
  clock.advance(180s);
  EXPECT_ERR(b.decap(early.bytes), ErrorKind::ExpiredKey);
  EXPECT_NETWORK(a.encap(kPing), kInitiationSize);  // no key to send with: queue and handshake
}

TEST_F(SessionTest, InitiatorRehandshakesWhenReceivingOnAnOldKeypair) {
  handshake(a, b);
  // 165 s is 180 s minus 10 s minus 5 s of the default Timings; data received on keys that old
  // makes the initiator start a handshake on the next timers call.
  clock.advance(165s);
  EXPECT_EQ(a.decap(b.encap(kPong).bytes).bytes, kPong);
  EXPECT_NETWORK(a.timers(), kInitiationSize);
}

TEST_F(SessionTest, EverythingExpiresAfterThreeRejectTimes) {
  handshake(a, b);
  auto packet = b.encap(kPong);
  std::vector<ErrorKind> errors;
  // Three reject times are 540 s; at i == 538 the clock reads 539 s and the keys still exist, and
  // within the next second everything is cleared with a single ConnectionExpired.
  for (int i = 0; i < 600; ++i) {
    clock.advance(1s);
    auto g = a.timers();
    if (g.kind == ResultKind::Err) errors.push_back(g.error);
    if (i == 538) {
      EXPECT_TRUE(a.session->stats().since_last_handshake);
    }
  }
  EXPECT_EQ(errors, std::vector<ErrorKind>{ErrorKind::ConnectionExpired});
  EXPECT_FALSE(a.session->stats().since_last_handshake);
  EXPECT_ERR(a.decap(packet.bytes), ErrorKind::UnknownIndex);  // old traffic finds no key
}

TEST_F(SessionTest, PassiveKeepaliveAfterReceivingWithNothingToSend) {
  handshake(a, b);
  EXPECT_EQ(b.decap(a.encap(kPing).bytes).bytes, kPing);
  // keepalive_timeout is 10 s: one nanosecond short of it nothing is due.
  clock.advance(10s - 1ns);
  EXPECT_DONE(b.timers());
  clock.advance(1ns);
  auto keepalive = b.timers();
  EXPECT_NETWORK(keepalive, kDataMinSize);
  EXPECT_DONE(a.decap(keepalive.bytes));
  clock.advance(20s);
  // One passive keepalive per received packet, not one per interval.
  EXPECT_DONE(b.timers());  // once only
  // A received keepalive asks for no answer, and an answer sent in time replaces it.
  EXPECT_DONE(a.timers());
  EXPECT_EQ(b.decap(a.encap(kPing).bytes).bytes, kPing);
  // b sends data 5 s after receiving, which cancels the passive keepalive that would fall due at
  // 10 s.
  clock.advance(5s);
  b.encap(kPong);
  clock.advance(6s);
  EXPECT_DONE(b.timers());
}

TEST_F(SessionTest, NewHandshakeWhenSentDataGetsNoAnswer) {
  handshake(a, b);
  a.encap(kPing);
  // 15 s is keepalive_timeout plus rekey_timeout; sent data with no answer by then makes the
  // sender start a handshake.
  clock.advance(15s - 1ns);
  EXPECT_DONE(a.timers());
  clock.advance(1ns);
  EXPECT_NETWORK(a.timers(), kInitiationSize);
}

TEST(SessionPersistentKeepalive, SentWhenIdleForTheInterval) {
  base::ManualClock clock;
  // A persistent keepalive of 25 s; each round checks it is not sent a millisecond early but is
  // sent right on time.
  Side a(1, 2, clock, 3, [](SessionConfig& c) { c.persistent_keepalive = 25; });
  Side b(2, 1, clock, 4);
  auto resp = b.decap(a.initiate().bytes);
  b.decap(a.decap(resp.bytes).bytes);
  for (int round = 0; round < 3; ++round) {
    clock.advance(25s - 1ms);
    EXPECT_DONE(a.timers());
    clock.advance(1ms);
    auto keepalive = a.timers();
    EXPECT_NETWORK(keepalive, kDataMinSize);
    EXPECT_DONE(b.decap(keepalive.bytes));
  }
  // Without a session it starts a handshake instead.
  Side lonely(1, 2, clock, 5, [](SessionConfig& c) { c.persistent_keepalive = 1; });
  clock.advance(1s);
  EXPECT_NETWORK(lonely.timers(), kInitiationSize);
}

TEST(SessionLimits, CounterAtItsLimitForcesANewHandshakeNeverANonceReuse) {
  base::ManualClock clock;
  auto small = [](SessionConfig& c) {
    // Limits of 2 and 3 messages let the counter reach its limit in a few packets.
    c.timings.rekey_after_messages = 2;
    c.timings.reject_after_messages = 3;
  };
  Side a(1, 2, clock, 3, small);
  Side b(2, 1, clock, 4, small);
  auto resp = b.decap(a.initiate().bytes);
  auto keepalive = a.decap(resp.bytes);  // counter 0
  EXPECT_EQ(counter_of(keepalive.bytes), 0u);
  b.decap(keepalive.bytes);
  auto c1 = a.encap(kPing);
  EXPECT_EQ(counter_of(c1.bytes), 1u);
  auto c2 = a.encap(kPing);
  EXPECT_EQ(counter_of(c2.bytes), 2u);
  // Counter 3 is the limit: the packet waits for new keys.
  auto next = a.encap(kPing);
  EXPECT_NETWORK(next, kInitiationSize);
  EXPECT_EQ(b.decap(c1.bytes).bytes, kPing);
  EXPECT_EQ(b.decap(c2.bytes).bytes, kPing);
  auto resp2 = b.decap(next.bytes);
  auto flushed = a.decap(resp2.bytes);
  EXPECT_NETWORK(flushed, data_size(kPing.size()));
  EXPECT_EQ(counter_of(flushed.bytes), 0u);  // under the new keys
  EXPECT_EQ(b.decap(flushed.bytes).bytes, kPing);
}

TEST_F(SessionTest, ReplayedOrForgedDataIsRefused) {
  handshake(a, b);
  auto sealed = a.encap(kPing);
  Packet forged = sealed.bytes;
  // Byte 20 lies past the 16-byte header, inside the ciphertext, so the tag check fails.
  forged[20] ^= 0x01;
  EXPECT_ERR(b.decap(forged), ErrorKind::InvalidAeadTag);
  Packet far = sealed.bytes;
  write_le64(far.data() + 8, 1'000'000);  // a forged counter does not move the window
  EXPECT_ERR(b.decap(far), ErrorKind::InvalidAeadTag);
  EXPECT_EQ(b.decap(sealed.bytes).bytes, kPing);
  // The same packet a second time hits the replay window.
  EXPECT_ERR(b.decap(sealed.bytes), ErrorKind::InvalidCounter);
  Packet unknown = sealed.bytes;
  // No keypair on b has this receiver index.
  write_le32(unknown.data() + 4, 0xdeadbeef);
  EXPECT_ERR(b.decap(unknown), ErrorKind::UnknownIndex);
}

TEST_F(SessionTest, HandshakeMessagesAreChecked) {
  auto init = a.initiate();
  Packet bad_mac = init.bytes;
  // Any change to MAC1 makes the message fail before any handshake work.
  bad_mac[offset::kInitMac1] ^= 1;
  EXPECT_ERR(b.decap(bad_mac), ErrorKind::InvalidMac);
  auto resp = b.decap(init.bytes);
  EXPECT_NETWORK(resp, kResponseSize);
  EXPECT_ERR(b.decap(init.bytes), ErrorKind::InvalidTimestamp);  // a replayed initiation

  // A static key other than the configured peer's.
  Side stranger(3, 2, clock, 33);
  Packet from_stranger = stranger.initiate().bytes;
  EXPECT_ERR(b.decap(from_stranger), ErrorKind::WrongKey);

  Packet wrong_index = resp.bytes;
  write_le32(wrong_index.data() + offset::kRespReceiver, 77);
  // The MAC covers the index, so recompute it for this case.
  std::array<std::uint8_t, kHashSize> mac1_key{};
  const std::string label = "mac1----";
  const auto a_public = a.session->public_key();
  hash(mac1_key, {Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), a_public});
  mac(std::span<std::uint8_t, kMacSize>(wrong_index.data() + offset::kRespMac1, kMacSize), mac1_key,
      {Bytes(wrong_index.data(), offset::kRespMac1)});
  EXPECT_ERR(a.decap(wrong_index), ErrorKind::UnknownIndex);
  Packet tampered = resp.bytes;
  // Flipping the encrypted empty field with a fresh MAC1 leaves only the AEAD check to catch it.
  tampered[offset::kRespEmpty] ^= 1;
  mac(std::span<std::uint8_t, kMacSize>(tampered.data() + offset::kRespMac1, kMacSize), mac1_key,
      {Bytes(tampered.data(), offset::kRespMac1)});
  EXPECT_ERR(a.decap(tampered), ErrorKind::InvalidAeadTag);
  // Neither refused response used up the pending handshake.
  EXPECT_NETWORK(a.decap(resp.bytes), kDataMinSize);  // the genuine answer still completes it
  // The pending handshake is gone once answered, so the same response is no longer expected.
  EXPECT_ERR(a.decap(resp.bytes), ErrorKind::UnexpectedMessage);

  // Three bytes are too short to be any message.
  EXPECT_ERR(a.decap(Packet{1, 2, 3}), ErrorKind::InvalidMessage);
}

TEST(SessionPresharedKey, MustMatchOnBothSides) {
  base::ManualClock clock;
  auto psk = [](std::uint8_t v) { return [v](SessionConfig& c) { c.preshared_key = key_from_byte(v); }; };
  Side a(1, 2, clock, 3, psk(9));
  Side b(2, 1, clock, 4, psk(9));
  auto resp = b.decap(a.initiate().bytes);
  auto keepalive = a.decap(resp.bytes);
  EXPECT_NETWORK(keepalive, kDataMinSize);
  EXPECT_DONE(b.decap(keepalive.bytes));

  Side c(1, 2, clock, 5, psk(8));
  Side d(2, 1, clock, 6);
  // d has no preshared key but still answers; the mismatch shows only when c opens the response.
  EXPECT_ERR(c.decap(d.decap(c.initiate().bytes).bytes), ErrorKind::InvalidAeadTag);
}

TEST(SessionCookies, UnderLoadTheResponderAsksForACookieFirst) {
  base::ManualClock clock;
  FakeRandom limiter_random(99);
  // A limit of 0 makes every handshake count as load.
  auto limiter = std::make_shared<RateLimiter>(clock, limiter_random, 0);  // everything is load
  Side a(1, 2, clock, 3);
  Side b(2, 1, clock, 4, [&](SessionConfig& c) { c.rate_limiter = limiter; });
  const SourceAddress from{{10, 0, 0, 1}, 4, 51820};
  const SourceAddress other{{10, 0, 0, 9}, 4, 51820};

  auto init = a.initiate();
  // Without a cookie the last 16 bytes, MAC2, are zero.
  EXPECT_EQ(Packet(init.bytes.end() - 16, init.bytes.end()), Packet(16, 0));  // no cookie: MAC2 zero
  auto cookie_reply = b.decap(init.bytes, from);
  EXPECT_NETWORK(cookie_reply, kCookieReplySize);
  // Type 3 is a cookie reply, addressed to the initiator's sender index.
  EXPECT_EQ(cookie_reply.bytes[0], 3);
  EXPECT_EQ(read_le32(cookie_reply.bytes.data() + 4), sender_of(init.bytes));
  Packet tampered = cookie_reply.bytes;
  // Byte 40 lies in the encrypted cookie, so the reply fails its tag.
  tampered[40] ^= 1;
  EXPECT_ERR(a.decap(tampered), ErrorKind::InvalidAeadTag);
  EXPECT_DONE(a.decap(cookie_reply.bytes));

  // Past the 5 s rekey timeout, the retry carries MAC2 made from the cookie.
  clock.advance(6s);
  auto retry = a.timers();
  EXPECT_NETWORK(retry, kInitiationSize);
  EXPECT_NE(Packet(retry.bytes.end() - 16, retry.bytes.end()), Packet(16, 0));
  EXPECT_NETWORK(b.decap(retry.bytes, other), kCookieReplySize);  // the cookie is bound to the address
  auto resp = b.decap(retry.bytes, from);
  EXPECT_NETWORK(resp, kResponseSize);
  EXPECT_NETWORK(a.decap(resp.bytes), kDataMinSize);

  // The cookie is used for its lifetime only.
  clock.advance(120s);
  auto late = a.initiate(true);
  EXPECT_EQ(Packet(late.bytes.end() - 16, late.bytes.end()), Packet(16, 0));
}

TEST(SessionCookies, LoadIsMoreThanTheLimitWithinOneSecond) {
  base::ManualClock clock;
  FakeRandom random(1);
  // A limit of 2 per second: the third handshake in the same second is load, and a new second
  // starts over.
  RateLimiter limiter(clock, random, 2);
  EXPECT_FALSE(limiter.note_handshake());
  EXPECT_FALSE(limiter.note_handshake());
  EXPECT_TRUE(limiter.note_handshake());
  clock.advance(1s);
  EXPECT_FALSE(limiter.note_handshake());
  // The cookie secret is renewed every two minutes.
  std::array<std::uint8_t, kMacSize> c1{}, c2{}, c3{};
  // Four address bytes followed by a two-byte port.
  const Packet address{1, 2, 3, 4, 0, 80};
  ASSERT_TRUE(limiter.cookie(address, c1));
  clock.advance(119s);
  ASSERT_TRUE(limiter.cookie(address, c2));
  clock.advance(1s);
  ASSERT_TRUE(limiter.cookie(address, c3));
  // The cookie holds for 119 s and changes once 120 s have passed.
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c2, c3);
}

TEST_F(SessionTest, SmallBuffersAndFailingRandomnessAreErrors) {
  Packet tiny(10);
  // An output buffer of 10 bytes fits no message, so each call refuses it.
  EXPECT_EQ(a.session->format_handshake_initiation(tiny, true).error, ErrorKind::DestinationBufferTooSmall);
  handshake(a, b);
  EXPECT_EQ(a.session->encapsulate(kPing, tiny).error, ErrorKind::DestinationBufferTooSmall);
  auto sealed = a.encap(kPing);
  EXPECT_EQ(b.session->decapsulate(std::nullopt, sealed.bytes, tiny).error, ErrorKind::DestinationBufferTooSmall);
  EXPECT_EQ(b.decap(sealed.bytes).bytes, kPing);  // the refused call consumed nothing
  // Failing randomness leaves no ephemeral key, so the initiation fails.
  a.random.fail = true;
  EXPECT_ERR(a.initiate(true), ErrorKind::CryptoFailure);
}

TEST(SessionKeys, ALowOrderPeerKeyMakesEveryHandshakeFail) {
  base::ManualClock clock;
  FakeRandom random(1);
  SessionConfig c;
  c.private_key = key_from_byte(1);  // peer_public_key stays all zero
  // Creation succeeds as the constructor promises; the failure appears only when an operation
  // runs.
  Session s(std::move(c), clock, random);
  Packet out(256);
  EXPECT_EQ(s.format_handshake_initiation(out, true).error, ErrorKind::CryptoFailure);
}

TEST(SessionNames, ResultsAndErrors) {
  EXPECT_EQ(result_name(ResultKind::Done), "Done");
  EXPECT_EQ(result_name(ResultKind::Err), "Err");
  EXPECT_EQ(result_name(ResultKind::WriteToNetwork), "WriteToNetwork");
  EXPECT_EQ(result_name(ResultKind::WriteToTunnelV4), "WriteToTunnelV4");
  EXPECT_EQ(result_name(ResultKind::WriteToTunnelV6), "WriteToTunnelV6");
  EXPECT_EQ(error_name(ErrorKind::ConnectionExpired), "ConnectionExpired");
  EXPECT_EQ(error_name(ErrorKind::InvalidCounter), "InvalidCounter");
}

// Logs are captured through a cookie exchange, a handshake, data and 600 s of timers on both
// sides; no line may contain either private key or the preshared key as hex, as a 16-character
// base64 prefix or as its first 8 raw bytes.
TEST(SessionLogs, NoKeyBytesInAnyLine) {
  base::log::Capture capture;
  base::ManualClock clock;
  FakeRandom limiter_random(5);
  auto limiter = std::make_shared<RateLimiter>(clock, limiter_random, 0);
  auto psk = key_from_byte(0x42);
  Side a(0x31, 0x32, clock, 3, [&](SessionConfig& c) { c.preshared_key = psk; });
  Side b(0x32, 0x31, clock, 4, [&](SessionConfig& c) {
    c.preshared_key = psk;
    c.rate_limiter = limiter;
  });
  auto cookie = b.decap(a.initiate().bytes);
  ASSERT_EQ(cookie.bytes.size(), kCookieReplySize);
  a.decap(cookie.bytes);
  clock.advance(6s);
  auto resp = b.decap(a.timers().bytes);
  ASSERT_EQ(resp.bytes.size(), kResponseSize);
  b.decap(a.decap(resp.bytes).bytes);
  b.decap(a.encap(kPing).bytes);
  for (int i = 0; i < 600; ++i) {
    clock.advance(1s);
    a.timers();
    b.timers();
  }
  ASSERT_FALSE(capture.lines().empty());
  for (const auto& key : {key_from_byte(0x31), key_from_byte(0x32), psk}) {
    const std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
    const std::string hex = testing::to_hex(key.bytes());
    const std::string b64 = base::base64_encode(raw);
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.text.find(hex), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(b64.substr(0, 16)), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(raw.substr(0, 8)), std::string::npos) << line.text;
    }
  }
}

}  // namespace
}  // namespace korvane::wg
