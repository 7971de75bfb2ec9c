/*
 * Checks the encoders byte for byte against hand-built packets, and checks PacketReader by feeding
 * broker streams through read_all in pieces of several sizes, so a decoded result must not depend
 * on where reads split. Decoding tests also pin the exact error text for packets a broker may not
 * send and for the size limit, which is judged from the fixed header alone. A last test shows that
 * debug_text hides the password.
 */
#include "korvane-bambu/mqtt_packet.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::bambu {
namespace {

using namespace std::string_literals;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the stream in pieces of `step` bytes and collects the packets, or the first error.
struct Read {
  std::vector<Packet> packets;
  std::optional<std::string> error;
};
// An error ends reading and keeps the packets read so far. A call that yields no packet breaks the
// inner loop, so the next `step` bytes are fed.
Read read_all(const std::string& stream, std::size_t step, std::size_t limit = 1'048'576) {
  PacketReader reader(limit);
  Read out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    // Each piece is at most `step` bytes: a 7-byte stream with step 3 is fed as bytes 0–2, 3–5 and
    // 6.
    std::span<const std::uint8_t> input = bytes_of(stream).subspan(at, std::min(step, stream.size() - at));
    while (!input.empty()) {
      auto next = reader.next(input);
      if (!next) {
        out.error = next.error();
        return out;
      }
      if (!*next) break;
      out.packets.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(MqttEncode, ConnectCarriesTheLoginKeepAliveAndCleanSession) {
  const ConnectFields fields{"kv-AB12CD-00bc614e", "bblp", "12345678", 15, true};
  auto bytes = encode_connect(fields);
  ASSERT_TRUE(bytes) << bytes.error();
  // Remaining length 46 is 10 bytes of variable header, 2+18 for the client id, 2+4 for the user
  // name and 2+8 for the password. The literals are split where a letter follows a hex escape,
  // since "\x04b" would read as a single escape.
  const std::string expected =
      "\x10\x2e"                      // CONNECT, remaining length 46
      "\x00\x04MQTT\x04"              // protocol name and level 4
      "\xc2"                          // user name, password, clean session
      "\x00\x0f"                      // keep-alive 15 s
      "\x00\x12kv-AB12CD-00bc614e"    // client id
      "\x00\x04" "bblp"               // user name
      "\x00\x08" "12345678"s;         // password
  EXPECT_EQ(*bytes, expected);

  const ConnectFields anonymous{"id", "", "", 0, false};
  // With an empty user name and password, no flag bits are set and neither field is written, so
  // the remaining length is 10 + 2 + 2 = 14 (0x0e).
  EXPECT_EQ(*encode_connect(anonymous), "\x10\x0e\x00\x04MQTT\x04\x00\x00\x00\x00\x02id"s);
}

TEST(MqttEncode, SubscribePublishAndPing) {
  // Subscribe has remaining length 20: 2 for the id, 2+15 for the topic and 1 for the QoS byte.
  // Publish "t" with "{}" has 2+1+2 = 5, and retain sets the low bit of the type byte (0x31). A
  // topic's length prefix has two bytes, so 65535 bytes is the longest topic.
  EXPECT_EQ(*encode_subscribe(1, "device/S/report", 0), "\x82\x14\x00\x01\x00\x0f" "device/S/report\x00"s);
  EXPECT_EQ(*encode_publish("t", "{}", false), "\x30\x05\x00\x01t{}"s);
  EXPECT_EQ(*encode_publish("t", "", true), "\x31\x03\x00\x01t"s);
  EXPECT_EQ(encode_pingreq(), "\xc0\x00"s);
  EXPECT_FALSE(encode_subscribe(1, "t", 3));
  EXPECT_FALSE(encode_publish(std::string(65536, 't'), "", false));
  EXPECT_TRUE(encode_publish(std::string(65535, 't'), "", false));
}

TEST(MqttEncode, RemainingLengthAtEachByteBoundary) {
  struct Case {
    std::size_t remaining;
    std::string length_bytes;
  };
  // Each pair is the largest value of one length size and the smallest of the next. Seven bits go
  // in each byte and the high bit means more follows, so 128 is 0x80 0x01.
  const Case cases[] = {
      {127, "\x7f"},
      {128, "\x80\x01"},
      {16'383, "\xff\x7f"},
      {16'384, "\x80\x80\x01"},
      {2'097'151, "\xff\xff\x7f"},
      {2'097'152, "\x80\x80\x80\x01"s},
  };
  for (const Case& c : cases) {
    // The topic "t" costs its 2-byte length prefix plus one byte, so the payload is `remaining` -
    // 3 bytes.
    const std::string payload(c.remaining - 3, 'x');  // topic "t" takes three bytes
    auto bytes = encode_publish("t", payload, false);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(1, c.length_bytes.size()), c.length_bytes) << c.remaining;
    EXPECT_EQ(bytes->size(), publish_packet_size("t", payload)) << c.remaining;
    // The limit is raised above the default 1,048,576 because the last case is 2,097,152 + 5 bytes
    // in all.
    const Read read = read_all(*bytes, 4096, 4'000'000);
    ASSERT_FALSE(read.error) << *read.error;
    ASSERT_EQ(read.packets.size(), 1u);
    EXPECT_EQ(std::get<Publish>(read.packets[0]).payload.size(), payload.size()) << c.remaining;
  }
  EXPECT_EQ(encode_subscribe(7, "device/S/report", 0)->size(), subscribe_packet_size("device/S/report"));
}

TEST(MqttDecode, BrokerPacketsWhateverTheSplit) {
  // The stream is 42 bytes, so step 100 delivers it in one read. 0x3b is PUBLISH with DUP, QoS 1
  // and retain set.
  const std::string stream =
      "\x20\x02\x01\x00"s                        // CONNACK, session present, accepted
      "\x90\x05\x00\x01\x00\x01\x80"s            // SUBACK: granted 0 and 1, one failure
      "\x30\x0a\x00\x03" "a/b" "hello"s          // PUBLISH QoS 0
      "\x3b\x07\x00\x01t\x00\x09xy"s             // PUBLISH QoS 1, DUP, retain, id 9
      "\xd0\x00"s                                // PINGRESP
      "\x62\x02\x00\x05"s                        // PUBREL id 5
      "\xb0\x02\x00\x06"s;                       // UNSUBACK id 6
  const std::vector<Packet> expected{
      ConnAck{true, 0},
      SubAck{1, {0, 1, 0x80}},
      Publish{"a/b", "hello", 0, false, false, 0},
      Publish{"t", "xy", 1, true, true, 9},
      PingResp{},
      Acknowledgement{PacketType::PubRel, 5},
      Acknowledgement{PacketType::UnsubAck, 6},
  };
  for (std::size_t step : {1u, 2u, 3u, 7u, 100u}) {
    const Read read = read_all(stream, step);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.packets, expected) << "step " << step;
  }
}

TEST(MqttDecode, RefusesWhatABrokerMayNotSend) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"CONNECT", "\x10\x00"s, "the broker sent a CONNECT packet, which only a client sends"},
      {"SUBSCRIBE", "\x82\x00"s, "the broker sent a SUBSCRIBE packet, which only a client sends"},
      {"PINGREQ", "\xc0\x00"s, "the broker sent a PINGREQ packet, which only a client sends"},
      {"type 0", "\x00\x00"s, "the broker sent reserved packet type 0"},
      {"type 15", "\xf0\x00"s, "the broker sent reserved packet type 15"},
      {"five length bytes", "\x30\x80\x80\x80\x80\x01"s,
       "malformed packet from the broker: remaining length over four bytes"},
      {"CONNACK too long", "\x20\x03\x00\x00\x00"s, "malformed CONNACK from the broker: 3 bytes instead of 2"},
      {"CONNACK reserved flags", "\x20\x02\x02\x00"s, "malformed CONNACK from the broker: reserved acknowledge flags set"},
      {"CONNACK header flags", "\x21\x02\x00\x00"s, "malformed CONNACK from the broker: flags 0x1"},
      {"PUBREL without its flags", "\x60\x02\x00\x01"s, "malformed PUBREL from the broker: flags 0x0"},
      {"PUBLISH QoS 3", "\x36\x03\x00\x01t"s, "malformed PUBLISH from the broker: QoS 3"},
      {"PUBLISH DUP at QoS 0", "\x38\x03\x00\x01t"s, "malformed PUBLISH from the broker: DUP set on a QoS 0 message"},
      {"PUBLISH topic cut short", "\x30\x03\x00\x05t"s, "malformed PUBLISH from the broker: topic name cut short"},
      {"PUBLISH without id", "\x32\x03\x00\x01t"s, "malformed PUBLISH from the broker: packet identifier cut short"},
      {"PUBLISH id 0", "\x32\x05\x00\x01t\x00\x00"s, "malformed PUBLISH from the broker: packet identifier 0"},
      {"SUBACK without codes", "\x90\x02\x00\x01"s, "malformed SUBACK from the broker: no return code"},
      {"SUBACK bad code", "\x90\x03\x00\x01\x03"s, "malformed SUBACK from the broker: return code 0x03"},
      {"PINGRESP with a body", "\xd0\x01\x00"s, "malformed PINGRESP from the broker: 1 bytes instead of 0"},
  };
  for (const Case& c : cases) {
    // Bytes arrive one at a time, so each fault must be found however little of the packet has
    // come.
    const Read read = read_all(c.bytes, 1);
    ASSERT_TRUE(read.error.has_value()) << c.name;
    EXPECT_EQ(*read.error, c.error) << c.name;
  }
}

TEST(MqttDecode, SizeLimitIsJudgedFromTheHeaderAlone) {
  // 1 MiB in all: 1 type byte, 3 length bytes, 1,048,572 bytes of body.
  const std::size_t limit = 1'048'576;
  // The body is 3 bytes of topic plus limit - 7 bytes of payload, i.e. 1,048,572. That needs three
  // length bytes, so 1 + 3 + 1,048,572 = 1,048,576 bytes exactly.
  const std::string at_limit = *encode_publish("t", std::string(limit - 4 - 3, 'x'), false);
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_FALSE(read_all(at_limit, 65536).error);

  const std::string over = *encode_publish("t", std::string(limit - 4 - 3 + 1, 'x'), false);
  const Read read = read_all(over, 65536);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(*read.error, "incoming PUBLISH packet of 1048577 bytes exceeds the limit of 1048576 bytes");

  // Only the header of a 2 MiB packet has arrived: refused already, none of the body kept.
  PacketReader reader(limit);
  // Remaining length 1·128³ = 2,097,152, so 1 + 4 + 2,097,152 = 2,097,157 bytes, the figure in the
  // error.
  const std::string header = "\x30\x80\x80\x80\x01"s;
  std::span<const std::uint8_t> input = bytes_of(header);
  auto next = reader.next(input);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "incoming PUBLISH packet of 2097157 bytes exceeds the limit of 1048576 bytes");
}

TEST(MqttDebugText, NeverShowsThePassword) {
  const ConnectFields fields{"kv-1-00000000", "bblp", "s3cr3t-code", 15, true};
  const std::string text = debug_text(fields);
  EXPECT_EQ(text, "CONNECT client_id=kv-1-00000000 username=bblp password=<hidden> keep_alive=15 clean_session=true");
  // Return codes are printed as two-digit hex.
  EXPECT_EQ(debug_text(Packet(SubAck{3, {0, 0x80}})), "SUBACK packet_id=3 return_codes=[0x00,0x80]");
}

}  // namespace
}  // namespace korvane::bambu
