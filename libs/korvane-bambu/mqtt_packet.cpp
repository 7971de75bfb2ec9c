/*
 * Encodes the client's MQTT 3.1.1 packets and decodes the broker's. Encoders bound each text to
 * 65,535 bytes with check_text, build the body with put_u16 and put_text, then frame prepends the
 * first byte and the variable-length remaining length. On input, PacketReader::next gathers the
 * fixed header a byte at a time across calls and refuses a packet whose total size exceeds its
 * limit before buffering any body. It then passes the first byte and body to decode_packet, which
 * checks type, flags and sizes and returns a Packet variant or an error naming the fault.
 */
#include "korvane-bambu/mqtt_packet.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

namespace korvane::bambu {

namespace {

// Equals 128⁴ − 1, the largest value four seven-bit length bytes can carry.
constexpr std::size_t max_remaining_length = 268'435'455;  // four length bytes
// Texts carry a 16-bit length prefix, so 65,535 bytes is the most one can hold.
constexpr std::size_t max_text = std::numeric_limits<std::uint16_t>::max();

// Counts the bytes put_length writes: 127 needs 1, 128 needs 2, 16,384 needs 3; lets callers
// reserve exactly and size packets before encoding.
std::size_t length_bytes(std::size_t remaining) {
  std::size_t n = 1;
  while (remaining >= 128) {
    remaining /= 128;
    ++n;
  }
  return n;
}

// Seven bits per byte, least significant first, high bit set while more follow; the do-while
// writes a single zero byte for 0.
void put_length(std::string& out, std::size_t remaining) {
  do {
    auto byte = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (remaining > 0);
}

// Big-endian: high byte first.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The cast truncates lengths beyond 65,535, so callers run check_text first.
void put_text(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

base::Status check_text(std::string_view what, std::string_view text) {
  if (text.size() > max_text)
    return base::err(fmt::format("{} of {} bytes is longer than MQTT allows", what, text.size()));
  return {};
}

// The fixed header and body joined; refuses a body beyond what four length bytes can state.
base::Result<std::string> frame(std::uint8_t first_byte, const std::string& body) {
  if (body.size() > max_remaining_length)
    return base::err(fmt::format("packet body of {} bytes is longer than MQTT allows", body.size()));
  std::string out;
  // Reserving the exact size keeps large bodies from being copied again as the string grows.
  out.reserve(1 + length_bytes(body.size()) + body.size());
  out.push_back(static_cast<char>(first_byte));
  put_length(out, body.size());
  out.append(body);
  return out;
}

base::Error malformed(PacketType type, std::string_view detail) {
  return base::err(fmt::format("malformed {} from the broker: {}", packet_name(type), detail));
}

// Reads big-endian numbers and length-prefixed texts from a packet body.
class Cursor {
 public:
  explicit Cursor(std::string_view body) : rest_(body) {}
  // Returns nullopt rather than reading past the end when fewer than two bytes remain; rest_ then
  // stays where it was.
  std::optional<std::uint16_t> u16() {
    if (rest_.size() < 2) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) |
                                              static_cast<std::uint8_t>(rest_[1]));
    rest_.remove_prefix(2);
    return v;
  }
  // The returned view points into the body given to the constructor and lives only as long as it;
  // decode_packet copies it into a string.
  std::optional<std::string_view> text() {
    const auto n = u16();
    if (!n || rest_.size() < *n) return std::nullopt;
    std::string_view t = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return t;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// True only for types a broker may send; reserved 0 and 15 and the client-only CONNECT, SUBSCRIBE,
// UNSUBSCRIBE, PINGREQ and DISCONNECT give false.
bool is_broker_packet(std::uint8_t type) {
  switch (static_cast<PacketType>(type)) {
    case PacketType::ConnAck:
    case PacketType::Publish:
    case PacketType::PubAck:
    case PacketType::PubRec:
    case PacketType::PubRel:
    case PacketType::PubComp:
    case PacketType::SubAck:
    case PacketType::UnsubAck:
    case PacketType::PingResp:
      return true;
    default:
      return false;
  }
}

// Values 0 and 15 have no PacketType, so they get their own text instead of a name.
base::Error not_from_broker(std::uint8_t type) {
  if (type == 0 || type == 15) return base::err(fmt::format("the broker sent reserved packet type {}", type));
  return base::err(fmt::format("the broker sent a {} packet, which only a client sends",
                               packet_name(static_cast<PacketType>(type))));
}

}  // namespace

std::string_view packet_name(PacketType type) {
  switch (type) {
    case PacketType::Connect: return "CONNECT";
    case PacketType::ConnAck: return "CONNACK";
    case PacketType::Publish: return "PUBLISH";
    case PacketType::PubAck: return "PUBACK";
    case PacketType::PubRec: return "PUBREC";
    case PacketType::PubRel: return "PUBREL";
    case PacketType::PubComp: return "PUBCOMP";
    case PacketType::Subscribe: return "SUBSCRIBE";
    case PacketType::SubAck: return "SUBACK";
    case PacketType::Unsubscribe: return "UNSUBSCRIBE";
    case PacketType::UnsubAck: return "UNSUBACK";
    case PacketType::PingReq: return "PINGREQ";
    case PacketType::PingResp: return "PINGRESP";
    case PacketType::Disconnect: return "DISCONNECT";
  }
  // Reached for values outside the enumerators.
  return "reserved";
}

// All three texts are checked before any bytes are written.
base::Result<std::string> encode_connect(const ConnectFields& f) {
  for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"client id", f.client_id},
                            {"user name", f.username},
                            {"password", f.password}}) {
    if (auto s = check_text(what, text); !s) return std::move(s).take_error();
  }
  std::string body;
  // The 10 covers the six-byte protocol name, level, flags and two-byte keep-alive; the 6 covers
  // the three text length prefixes.
  body.reserve(10 + 6 + f.client_id.size() + f.username.size() + f.password.size());
  put_text(body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  // With clean session, a user name and a password the byte is 0x02 | 0x80 | 0x40 = 0xC2.
  std::uint8_t flags = 0;
  if (f.clean_session) flags |= 0x02;
  // A password needs a user name in 3.1.1; an empty user name is still sent as one.
  if (!f.username.empty() || !f.password.empty()) flags |= 0x80;
  if (!f.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  put_u16(body, f.keep_alive_sec);
  put_text(body, f.client_id);
  // Payload order is fixed: client id, then user name, then password, each only when its flag is
  // set.
  if (flags & 0x80) put_text(body, f.username);
  if (flags & 0x40) put_text(body, f.password);
  // 0x10 is CONNECT with every flag bit zero.
  return frame(0x10, body);
}

// Packet id 2, topic prefix 2, topic and requested QoS 1, mirroring encode_subscribe; a 15-byte
// topic gives a 20-byte body, one length byte, 22 in all.
std::size_t subscribe_packet_size(std::string_view topic) {
  const std::size_t body = 2 + 2 + topic.size() + 1;
  return 1 + length_bytes(body) + body;
}

// QoS 0 carries no packet id, so the body is the topic prefix, the topic and the payload.
std::size_t publish_packet_size(std::string_view topic, std::string_view payload) {
  const std::size_t body = 2 + topic.size() + payload.size();
  return 1 + length_bytes(body) + body;
}

base::Result<std::string> encode_subscribe(std::uint16_t packet_id, std::string_view topic, std::uint8_t qos) {
  if (auto s = check_text("topic", topic); !s) return std::move(s).take_error();
  // 0, 1 and 2 are the only QoS levels.
  if (qos > 2) return base::err(fmt::format("QoS {} does not exist", qos));
  std::string body;
  body.reserve(5 + topic.size());
  put_u16(body, packet_id);
  put_text(body, topic);
  body.push_back(static_cast<char>(qos));
  return frame(0x82, body);  // SUBSCRIBE carries the fixed flags 0010
}

base::Result<std::string> encode_publish(std::string_view topic, std::string_view payload, bool retain) {
  if (auto s = check_text("topic", topic); !s) return std::move(s).take_error();
  std::string body;
  body.reserve(2 + topic.size() + payload.size());
  put_text(body, topic);
  body.append(payload);
  // 0x30 is PUBLISH at QoS 0; bit 0 adds retain.
  return frame(retain ? 0x31 : 0x30, body);
}

// The length is given because the second byte is zero and would end a C string.
std::string encode_pingreq() { return std::string("\xc0\x00", 2); }

std::string debug_text(const ConnectFields& f) {
  return fmt::format("CONNECT client_id={} username={} password=<hidden> keep_alive={} clean_session={}",
                     f.client_id, f.username, f.keep_alive_sec, f.clean_session);
}

std::string debug_text(const Packet& packet) {
  struct Visitor {
    std::string operator()(const ConnAck& p) const {
      return fmt::format("CONNACK session_present={} return_code={}", p.session_present, p.return_code);
    }
    std::string operator()(const Publish& p) const {
      return fmt::format("PUBLISH topic={} qos={} retain={} dup={} packet_id={} payload_bytes={}", p.topic,
                         p.qos, p.retain, p.dup, p.packet_id, p.payload.size());
    }
    std::string operator()(const SubAck& p) const {
      std::string codes;
      // Each code prints as 0x and two hex digits, joined by commas, such as [0x00,0x80].
      for (std::uint8_t c : p.return_codes) codes += fmt::format("{}{:#04x}", codes.empty() ? "" : ",", c);
      return fmt::format("SUBACK packet_id={} return_codes=[{}]", p.packet_id, codes);
    }
    std::string operator()(const PingResp&) const { return "PINGRESP"; }
    std::string operator()(const Acknowledgement& p) const {
      return fmt::format("{} packet_id={}", packet_name(p.type), p.packet_id);
    }
  };
  return std::visit(Visitor{}, packet);
}

base::Result<Packet> decode_packet(std::uint8_t first_byte, std::string_view body) {
  // The type is the high nibble of the first byte and the flags the low nibble.
  const std::uint8_t type_code = first_byte >> 4;
  const std::uint8_t flags = first_byte & 0x0f;
  if (!is_broker_packet(type_code)) return not_from_broker(type_code);
  const auto type = static_cast<PacketType>(type_code);

  if (type == PacketType::Publish) {
    // Bit 0 is retain, bits 1–2 QoS, bit 3 DUP; 0x3B, for example, is QoS 1 with DUP and retain.
    const std::uint8_t qos = (flags >> 1) & 0x03;
    const bool dup = flags & 0x08;
    if (qos == 3) return malformed(type, "QoS 3");
    if (qos == 0 && dup) return malformed(type, "DUP set on a QoS 0 message");
    Cursor in(body);
    const auto topic = in.text();
    if (!topic) return malformed(type, "topic name cut short");
    Publish p;
    p.topic = std::string(*topic);
    p.qos = qos;
    p.retain = flags & 0x01;
    p.dup = dup;
    // Only QoS 1 and 2 carry a packet identifier, and 0 is not a valid one.
    if (qos > 0) {
      const auto id = in.u16();
      if (!id) return malformed(type, "packet identifier cut short");
      if (*id == 0) return malformed(type, "packet identifier 0");
      p.packet_id = *id;
    }
    // Whatever follows the topic and id is the payload, possibly empty.
    p.payload = std::string(in.rest());
    return Packet(std::move(p));
  }

  // Every other broker packet has fixed flags: 0010 for PUBREL, 0000 for the rest.
  const std::uint8_t expected_flags = type == PacketType::PubRel ? 0x02 : 0x00;
  if (flags != expected_flags) return malformed(type, fmt::format("flags {:#03x}", flags));

  switch (type) {
    case PacketType::ConnAck: {
      if (body.size() != 2) return malformed(type, fmt::format("{} bytes instead of 2", body.size()));
      const auto ack_flags = static_cast<std::uint8_t>(body[0]);
      // Only bit 0, session present, may be set.
      if (ack_flags & 0xfe) return malformed(type, "reserved acknowledge flags set");
      return Packet(ConnAck{(ack_flags & 0x01) != 0, static_cast<std::uint8_t>(body[1])});
    }
    case PacketType::SubAck: {
      Cursor in(body);
      const auto id = in.u16();
      // At least one return code must follow the packet id.
      if (!id || in.rest().empty()) return malformed(type, "no return code");
      SubAck ack{*id, {}};
      for (char c : in.rest()) {
        const auto code = static_cast<std::uint8_t>(c);
        // Only 0, 1, 2 and the failure code 0x80 are accepted.
        if (code > 2 && code != 0x80) return malformed(type, fmt::format("return code {:#04x}", code));
        ack.return_codes.push_back(code);
      }
      return Packet(std::move(ack));
    }
    case PacketType::PingResp:
      if (!body.empty()) return malformed(type, fmt::format("{} bytes instead of 0", body.size()));
      return Packet(PingResp{});
    default: {  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK
      if (body.size() != 2) return malformed(type, fmt::format("{} bytes instead of 2", body.size()));
      Cursor in(body);
      // The two-byte size check above guarantees u16 finds its bytes.
      return Packet(Acknowledgement{type, *in.u16()});
    }
  }
}

// Resets header and body state; next calls it after each complete body, whether decoding succeeded
// or failed.
void PacketReader::clear() {
  header_len_ = 0;
  header_done_ = false;
  remaining_ = 0;
  body_.clear();
  // A large body's memory goes back at once; idle sessions keep no big buffer.
  if (body_.capacity() > 4096) std::string().swap(body_);
}

// Takes one byte at a time while the header is incomplete, so a header split across reads resumes
// where it stopped; header_ holds the first byte and up to four length bytes.
base::Result<std::optional<Packet>> PacketReader::next(std::span<const std::uint8_t>& input) {
  while (!header_done_) {
    if (input.empty()) return std::optional<Packet>();
    const std::uint8_t byte = input.front();
    input = input.subspan(1);
    header_[header_len_++] = byte;
    if (header_len_ == 1) {
      // The type is judged on the very first byte, before any length byte is read.
      if (!is_broker_packet(byte >> 4)) return not_from_broker(byte >> 4);
      continue;
    }
    if (byte & 0x80) {
      // A fifth header byte with the continuation bit would call for a sixth, beyond the four
      // length bytes allowed.
      if (header_len_ == 5) return base::err("malformed packet from the broker: remaining length over four bytes");
      continue;
    }
    remaining_ = 0;
    // Reads the length bytes from last to first, most significant first: 0x80 0x80 0x80 0x01 give
    // ((1 × 128 + 0) × 128 + 0) × 128 + 0 = 2,097,152.
    for (std::size_t i = header_len_ - 1; i >= 1; --i) remaining_ = remaining_ * 128 + (header_[i] & 0x7f);
    header_done_ = true;
    // The limit covers the whole packet, header included: 5 + 2,097,152 = 2,097,157.
    const std::size_t total = header_len_ + remaining_;
    if (total > max_packet_) {
      return base::err(fmt::format("incoming {} packet of {} bytes exceeds the limit of {} bytes",
                                   packet_name(static_cast<PacketType>(header_[0] >> 4)), total, max_packet_));
    }
    body_.reserve(remaining_);
  }
  // Takes no more than the body still lacks, leaving the next packet's bytes in input for the next
  // call.
  const std::size_t take = std::min(remaining_ - body_.size(), input.size());
  body_.append(reinterpret_cast<const char*>(input.data()), take);
  input = input.subspan(take);
  // An incomplete body keeps its bytes and waits for more input.
  if (body_.size() < remaining_) return std::optional<Packet>();
  auto packet = decode_packet(header_[0], body_);
  clear();
  if (!packet) return std::move(packet).take_error();
  return std::optional<Packet>(std::move(*packet));
}

}  // namespace korvane::bambu
