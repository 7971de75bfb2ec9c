#pragma once
// The tunnel's data path: the thread "wg-tunnel" pumps packets between the TUN descriptor and
// a UDP socket connected to the server, through one session of our WireGuard engine, and runs
// the engine's timers every 100 ms. It publishes `handshake_done`; the statistics are read from
// the session itself when asked. Whoever holds the RunningTunnel stops it by clearing `running`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "plugins/vpn/platform/linux/endpoint.h"
#include "plugins/vpn/platform/linux/fd.h"
#include "plugins/vpn/platform/linux/ipv4.h"

namespace korvane::plugins::vpn::linux_tunnel {

// Where the "[tunnel]" lines go (standard error in the helper); called from the tunnel thread.
using LinePrinter = std::function<void(std::string_view)>;

struct TunnelStats {
  std::int64_t handshake_age_sec = -1;  // whole seconds; -1 before the first handshake
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The engine session, shared by the thread's two directions and the readers of its figures.
struct TunnelEngine;

struct TunnelParams {
  std::string private_key;        // standard base64 of 32 bytes
  std::string server_public_key;  // the same
  std::string interface_name;
  SocketAddress endpoint;
  std::optional<std::uint16_t> persistent_keepalive;
  // Decrypted packets from any other source are dropped, never written to the device.
  std::vector<Ipv4Net> allowed_sources;
};

class RunningTunnel {
 public:
  RunningTunnel() = default;
  ~RunningTunnel() { release(); }
  RunningTunnel(const RunningTunnel&) = delete;
  RunningTunnel& operator=(const RunningTunnel&) = delete;

  // Clears `running`, wakes the thread and waits for it; the device goes with the thread.
  void release();

  // What the session holds at this moment, so that a status read right after the handshake
  // never contradicts it (figures published on a timer would lag it by up to a tick). After
  // `release` there is no session: -1 and zeros.
  TunnelStats stats() const;

  std::string interface_name;
  std::string endpoint;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> handshake_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TunnelEngine> engine;
  std::optional<std::thread> thread;
  Fd wake;  // an eventfd that ends the thread's wait at once
};

// Decodes a WireGuard key (strict standard base64 of 32 bytes). `what` names it in the errors:
// "Invalid {what} base64: {reason}".
base::Result<std::string> decode_key(std::string_view text, std::string_view what, std::string_view size_error);

// Takes over the device descriptor. Errors: "Invalid private key base64: {}", "Private key must
// be 32 bytes", "Invalid server pubkey base64: {}", "Server public key must be 32 bytes",
// "Failed to bind UDP socket: {}", "Failed to connect UDP to {}: {}", "Failed to set
// non-blocking: {}", "Failed to spawn tunnel thread: {}". Nothing is printed before the keys
// decoded.
base::Result<std::unique_ptr<RunningTunnel>> tunnel_start(Fd device, TunnelParams params, LinePrinter print);

// True as soon as the handshake completed; false when `limit` passed or `running` was cleared
// first. Polls every 50 ms.
bool wait_for_handshake(const RunningTunnel& tunnel, std::chrono::milliseconds limit);

}  // namespace korvane::plugins::vpn::linux_tunnel
