#pragma once
// The probe of a network address: is a Bambu printer in LAN mode listening there, and what is its
// serial? One TCP connection and one TLS handshake whose certificate check learns the serial; no
// access code, no MQTT.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "korvane-bambu/roots.h"

namespace korvane::bambu {

struct ProbeInfo {
  std::string serial;                     // the verified certificate CN, unchanged
  std::optional<std::string> model_code;  // from the serial's prefix, when listed

  bool operator==(const ProbeInfo&) const = default;
};

struct ProbeError {
  enum class Kind { Unreachable, NotBambu, Timeout };
  Kind kind = Kind::Unreachable;
  std::string message;  // empty for Timeout

  bool operator==(const ProbeError&) const = default;
};

using ProbeResult = std::variant<ProbeInfo, ProbeError>;

// Connects to `host` ("address" or "address:port", port 8883 when none is written) and runs the
// handshake against `roots`, all within `timeout`; a time-out too long to represent means none.
// Runs on the caller's executor; cancelling the caller abandons the attempt and closes the
// connection.
boost::asio::awaitable<ProbeResult> probe_printer(std::string host, std::chrono::nanoseconds timeout,
                                                  RootCerts roots = bambu_root_certs());

}  // namespace korvane::bambu
