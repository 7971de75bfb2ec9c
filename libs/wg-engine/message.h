#pragma once
// The four messages on the wire, read without copying. A datagram is one message: its first
// four bytes are the type (1..4) followed by three zero bytes, and the three handshake-side
// messages have exact sizes; anything else is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "wg-engine/crypto.h"

namespace korvane::wg {

enum class MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Data = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + kTagSize;  // a keepalive
// Largest datagram read as a data message: a 64 KiB inner packet plus header, padding and tag.
inline constexpr std::size_t kDataMaxSize = 65535 + kDataHeaderSize + 15 + kTagSize;

// Field offsets, shared by the reader and the writers.
namespace offset {
inline constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88,
                             kInitMac1 = 116, kInitMac2 = 132;
inline constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44,
                             kRespMac1 = 60, kRespMac2 = 76;
inline constexpr std::size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieValue = 32;
inline constexpr std::size_t kDataReceiver = 4, kDataCounter = 8;
}  // namespace offset

struct InitiationMessage {
  std::uint32_t sender = 0;
  Bytes ephemeral;            // 32
  Bytes encrypted_static;     // 32 + 16
  Bytes encrypted_timestamp;  // 12 + 16
  Bytes mac1;                 // 16
  Bytes mac2;                 // 16
  Bytes whole;
};

struct ResponseMessage {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Bytes ephemeral;          // 32
  Bytes encrypted_nothing;  // 16
  Bytes mac1;
  Bytes mac2;
  Bytes whole;
};

struct CookieReplyMessage {
  std::uint32_t receiver = 0;
  Bytes nonce;             // 24
  Bytes encrypted_cookie;  // 16 + 16
};

struct DataMessage {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  Bytes encrypted;  // ciphertext and tag, at least 16 bytes
};

using Message = std::variant<InitiationMessage, ResponseMessage, CookieReplyMessage, DataMessage>;

std::optional<Message> parse_message(Bytes datagram);

std::uint32_t read_le32(const std::uint8_t* p);
std::uint64_t read_le64(const std::uint8_t* p);
void write_le32(std::uint8_t* p, std::uint32_t v);
void write_le64(std::uint8_t* p, std::uint64_t v);

}  // namespace korvane::wg
