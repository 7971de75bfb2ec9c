#pragma once
// What every engine operation answers: nothing to do, an error of some kind, bytes for the
// network, or a decrypted IPv4/IPv6 packet for the system.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::wg {

enum class ResultKind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };

enum class ErrorKind {
  None,
  DestinationBufferTooSmall,
  InvalidMessage,       // not a message of the protocol, or malformed
  InvalidMac,           // MAC1 of a handshake message does not match
  InvalidAeadTag,       // decryption failed
  UnknownIndex,         // no handshake or keypair of ours has this receiver index
  UnexpectedMessage,    // a valid message with nothing waiting for it
  WrongKey,             // a handshake from a static key other than the peer's
  InvalidTimestamp,     // an initiation not newer than the last one accepted
  InvalidCounter,       // a replayed, too old or out-of-range data counter
  InvalidPacket,        // decrypted data that is not an IPv4/IPv6 packet of its stated length
  ExpiredKey,           // data for a keypair past its reject time
  HandshakeTimeout,     // the handshake attempts ran out without an answer
  ConnectionExpired,    // no handshake for three reject times: every key dropped
  CryptoFailure,        // the crypto library or the random source failed
};

std::string_view result_name(ResultKind kind);
std::string_view error_name(ErrorKind kind);

// The inner source address of a decrypted packet (the first 4 bytes for IPv4), for the caller's
// allowed-address check.
struct InnerSource {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

struct Output {
  ResultKind kind = ResultKind::Done;
  ErrorKind error = ErrorKind::None;
  std::span<std::uint8_t> bytes;  // inside the caller's output buffer, for the three Write results
  InnerSource source;             // for WriteToTunnelV4/V6

  static Output done() { return {}; }
  static Output fail(ErrorKind e) { return {ResultKind::Err, e, {}, {}}; }
  static Output network(std::span<std::uint8_t> b) { return {ResultKind::WriteToNetwork, ErrorKind::None, b, {}}; }
};

}  // namespace korvane::wg
