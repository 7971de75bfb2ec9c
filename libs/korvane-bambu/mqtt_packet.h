#pragma once
// MQTT 3.1.1 packets as a printer session needs them: the client's own packets written to bytes,
// and the broker's packets read from a byte stream with a size limit. Pure; no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace korvane::bambu {

enum class PacketType : std::uint8_t {
  Connect = 1,
  ConnAck = 2,
  Publish = 3,
  PubAck = 4,
  PubRec = 5,
  PubRel = 6,
  PubComp = 7,
  Subscribe = 8,
  SubAck = 9,
  Unsubscribe = 10,
  UnsubAck = 11,
  PingReq = 12,
  PingResp = 13,
  Disconnect = 14,
};

std::string_view packet_name(PacketType type);

// --- Client to broker --------------------------------------------------------------------------

struct ConnectFields {
  std::string client_id;
  std::string username;
  std::string password;
  std::uint16_t keep_alive_sec = 0;
  bool clean_session = true;
};

// Every encoder refuses a text longer than 65,535 bytes, which a length prefix cannot carry.
base::Result<std::string> encode_connect(const ConnectFields& fields);
base::Result<std::string> encode_subscribe(std::uint16_t packet_id, std::string_view topic, std::uint8_t qos);
// QoS 0.
base::Result<std::string> encode_publish(std::string_view topic, std::string_view payload, bool retain);
std::string encode_pingreq();

// Whole packet sizes (fixed header included), known before encoding.
std::size_t subscribe_packet_size(std::string_view topic);
std::size_t publish_packet_size(std::string_view topic, std::string_view payload);

// For trace lines: the fields of a CONNECT with the password left out.
std::string debug_text(const ConnectFields& fields);

// --- Broker to client --------------------------------------------------------------------------

struct ConnAck {
  bool session_present = false;
  std::uint8_t return_code = 0;
  bool operator==(const ConnAck&) const = default;
};

struct Publish {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // only with QoS 1 or 2
  bool operator==(const Publish&) const = default;
};

struct SubAck {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;  // 0, 1, 2 granted; 0x80 failure
  bool operator==(const SubAck&) const = default;
};

struct PingResp {
  bool operator==(const PingResp&) const = default;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet id and nothing else.
struct Acknowledgement {
  PacketType type = PacketType::PubAck;
  std::uint16_t packet_id = 0;
  bool operator==(const Acknowledgement&) const = default;
};

using Packet = std::variant<ConnAck, Publish, SubAck, PingResp, Acknowledgement>;

std::string debug_text(const Packet& packet);

// Reads the broker's packets from a byte stream. The size of a packet is judged from its fixed
// header alone, so an oversized one is refused before any of its body is kept. After an error
// the stream is unusable.
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_packet_bytes) : max_packet_(max_packet_bytes) {}

  // Consumes from the front of `input` up to the end of one packet and gives it; nothing when
  // every byte was consumed and the packet is still incomplete.
  base::Result<std::optional<Packet>> next(std::span<const std::uint8_t>& input);

 private:
  void clear();

  std::size_t max_packet_;
  std::uint8_t header_[5] = {};
  std::size_t header_len_ = 0;
  bool header_done_ = false;
  std::size_t remaining_ = 0;
  std::string body_;
};

// Decodes the variable header and payload of one broker packet.
base::Result<Packet> decode_packet(std::uint8_t first_byte, std::string_view body);

}  // namespace korvane::bambu
