/*
 * Gives each ResultKind and ErrorKind its enumerator name as a static string, for logs and tests.
 */
#include "wg-engine/output.h"

namespace korvane::wg {

std::string_view result_name(ResultKind kind) {
  switch (kind) {
    case ResultKind::Done: return "Done";
    case ResultKind::Err: return "Err";
    case ResultKind::WriteToNetwork: return "WriteToNetwork";
    case ResultKind::WriteToTunnelV4: return "WriteToTunnelV4";
    case ResultKind::WriteToTunnelV6: return "WriteToTunnelV6";
  }
  // A value outside the enum matches no case and is named "Err".
  return "Err";
}

std::string_view error_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "None";
    case ErrorKind::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case ErrorKind::InvalidMessage: return "InvalidMessage";
    case ErrorKind::InvalidMac: return "InvalidMac";
    case ErrorKind::InvalidAeadTag: return "InvalidAeadTag";
    case ErrorKind::UnknownIndex: return "UnknownIndex";
    case ErrorKind::UnexpectedMessage: return "UnexpectedMessage";
    case ErrorKind::WrongKey: return "WrongKey";
    case ErrorKind::InvalidTimestamp: return "InvalidTimestamp";
    case ErrorKind::InvalidCounter: return "InvalidCounter";
    case ErrorKind::InvalidPacket: return "InvalidPacket";
    case ErrorKind::ExpiredKey: return "ExpiredKey";
    case ErrorKind::HandshakeTimeout: return "HandshakeTimeout";
    case ErrorKind::ConnectionExpired: return "ConnectionExpired";
    case ErrorKind::CryptoFailure: return "CryptoFailure";
  }
  // An error value outside the enum is named "Unknown".
  return "Unknown";
}

}  // namespace korvane::wg
