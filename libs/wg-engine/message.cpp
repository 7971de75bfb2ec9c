/*
 * Converts little-endian integers and turns a datagram into a typed, non-owning view of one
 * message. parse_message checks the four-byte header first, then the size the type demands (exact
 * for handshake messages, a range for data), and returns spans into the caller's datagram, so each
 * parsed message is valid only while those bytes live. The writers here are the same helpers the
 * session uses to build messages.
 */
#include "wg-engine/message.h"

namespace korvane::wg {

// Needs four readable bytes; bytes 44 33 22 11 give 0x11223344.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The low 32-bit word comes first, as little-endian order needs.
std::uint64_t read_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_le32(p)) | static_cast<std::uint64_t>(read_le32(p + 4)) << 32;
}

void write_le32(std::uint8_t* p, std::uint32_t v) {
  // Least significant byte first: 0x11223344 is written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::optional<Message> parse_message(Bytes d) {
  // Fewer than four bytes, or any nonzero reserved byte, is refused before the type is looked at.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  const std::uint8_t* p = d.data();
  // A type byte outside 1..4 matches no case and falls through to the refusal below.
  switch (static_cast<MessageType>(d[0])) {
    case MessageType::Initiation: {
      if (d.size() != kInitiationSize) return std::nullopt;
      using namespace offset;
      // `whole` keeps the full datagram for the MAC checks, which hash the prefix before each MAC.
      return InitiationMessage{read_le32(p + kInitSender), d.subspan(kInitEphemeral, 32), d.subspan(kInitStatic, 48),
                               d.subspan(kInitTimestamp, 28), d.subspan(kInitMac1, 16), d.subspan(kInitMac2, 16), d};
    }
    case MessageType::Response: {
      if (d.size() != kResponseSize) return std::nullopt;
      using namespace offset;
      return ResponseMessage{read_le32(p + kRespSender), read_le32(p + kRespReceiver), d.subspan(kRespEphemeral, 32),
                             d.subspan(kRespEmpty, 16), d.subspan(kRespMac1, 16), d.subspan(kRespMac2, 16), d};
    }
    case MessageType::CookieReply: {
      if (d.size() != kCookieReplySize) return std::nullopt;
      using namespace offset;
      return CookieReplyMessage{read_le32(p + kCookieReceiver), d.subspan(kCookieNonce, 24), d.subspan(kCookieValue, 32)};
    }
    case MessageType::Data: {
      // Data runs from 32 bytes (header plus tag, a keepalive) up to kDataMaxSize.
      if (d.size() < kDataMinSize || d.size() > kDataMaxSize) return std::nullopt;
      using namespace offset;
      // Everything after the 16-byte header is ciphertext and tag; padding is not checked here.
      return DataMessage{read_le32(p + kDataReceiver), read_le64(p + kDataCounter), d.subspan(kDataHeaderSize)};
    }
  }
  return std::nullopt;
}

}  // namespace korvane::wg
