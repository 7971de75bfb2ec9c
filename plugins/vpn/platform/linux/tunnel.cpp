/*
 * Starts and stops the WireGuard data path for a TUN descriptor. tunnel_start checks the keys,
 * builds one engine session and a connected non-blocking UDP socket, and hands them with the
 * device to a Loop owned by a new thread. That thread sends the handshake initiation and spawns a
 * second thread that encrypts device packets onto the socket; it then decrypts datagrams to the
 * device and runs the timers itself. Both threads, like stats(), reach the session only under
 * TunnelEngine's mutex, and release() stops them through the shared running flag and the eventfd.
 */
#include "plugins/vpn/platform/linux/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "wg-engine/session.h"

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

constexpr std::size_t kBufferSize = 65536;
// Packets taken from each side before the other side and the timers get their turn.
constexpr int kBatch = 64;
// The timer period, and also the longest either thread sleeps in poll before rechecking `running`.
constexpr auto kTick = std::chrono::milliseconds(100);
// Room for bursts while the thread is busy with the other side; the kernel's default drops them.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// The standard alphabet only, so the '-' and '_' of the URL-safe form are refused.
bool base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The 6-bit value of a symbol; callers pass only symbols that base64_symbol accepted.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Why a text is not canonical padded base64, in the decoder's words.
std::optional<std::string> base64_problem(std::string_view t) {
  // Data ends at the first '='; every character before it must be in the alphabet and every one
  // from it on must be '='.
  std::size_t data = t.find('=');
  if (data == std::string_view::npos) data = t.size();
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = i < data ? base64_symbol(t[i]) : t[i] == '=';
    if (!ok) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  // A count leaving a single symbol in the last group cannot encode a whole byte, as with 5
  // symbols.
  if (data % 4 == 1) return fmt::format("Invalid input length: {}", t.size());
  std::size_t pads = t.size() - data;
  // Padding must round the data up to a multiple of 4 and no further: 43 symbols need exactly one
  // '=', 44 need none.
  if (pads != (4 - data % 4) % 4) return std::string("Invalid padding");
  // The last symbol of a short group carries bits past the final byte, and these must be zero for
  // canonical text. For example, 43 symbols carry 258 bits for 32 bytes, leaving 2 spare low bits
  // (0x03); with 2 symbols in the last group, 4 bits are spare (0x0F).
  if (data % 4 != 0) {
    int stray = data % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(t[data - 1]) & stray) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(t[data - 1]), data - 1);
    }
  }
  return std::nullopt;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// One engine call at a time: the engine itself is not thread-safe.
struct TunnelEngine {
  // Taken around every session call, from both loop threads as well as from stats() and release().
  std::mutex lock;
  std::unique_ptr<wg::Session> session;
};

namespace {

// The state of one running tunnel, owned by its thread and destroyed after run() returns; it
// shares only the engine, the two flags and the eventfd number with RunningTunnel.
struct Loop {
  std::shared_ptr<TunnelEngine> engine;
  Fd udp;
  Fd device;
  int wake = -1;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> handshake_done;
  // A decrypted packet is written to the device only when its IPv4 source falls in one of these
  // networks.
  std::vector<Ipv4Net> allowed;
  LinePrinter print;

  // from_device and device_out are used only by the outbound thread. datagram and out belong to
  // the receiving thread, and out also serves the initiation sent before the outbound thread
  // starts. So neither thread writes into the other's buffers.
  std::vector<std::uint8_t> from_device = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> device_out = std::vector<std::uint8_t>(kBufferSize);
  // sent counts packets encrypted to the network, received counts packets written to the device;
  // both are printed when the loop stops.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Touched only by the receiving thread and guards the single completion message; handshake_done
  // is the flag RunningTunnel sees.
  bool handshake_seen = false;
  // Keeps the dropped-source message to once per tunnel.
  bool drop_reported = false;

  // Never blocks and ignores errors, so a packet the socket cannot take now is lost; MSG_NOSIGNAL
  // keeps a send error from raising SIGPIPE.
  void send_network(std::span<const std::uint8_t> bytes) {
    (void)::send(udp.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // A session key exists once the engine reports a time since the last handshake.
  bool engine_has_session() {
    std::lock_guard lock(engine->lock);
    return engine->session->stats().since_last_handshake.has_value();
  }
  // Called with an empty span, this flushes what the engine still has queued.
  wg::Output decapsulate(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(engine->lock);
    return engine->session->decapsulate(std::nullopt, bytes, out);
  }

  void mark_handshake(bool by_data) {
    if (handshake_seen) return;
    handshake_seen = true;
    handshake_done->store(true);
    print(by_data ? "[tunnel] Handshake COMPLETE — tunnel is active (first data packet)"
                  : "[tunnel] Handshake COMPLETE — tunnel is active");
  }

  bool source_allowed(const wg::Output& o) const {
    // IPv6 sources are always refused, since the allowed list holds IPv4 networks only; the four
    // bytes form the same host-order value parse_ipv4 gives.
    if (o.source.v6) return false;
    std::uint32_t ip = (std::uint32_t{o.source.bytes[0]} << 24) | (std::uint32_t{o.source.bytes[1]} << 16) |
                       (std::uint32_t{o.source.bytes[2]} << 8) | o.source.bytes[3];
    return std::any_of(allowed.begin(), allowed.end(), [&](const Ipv4Net& n) { return n.contains(ip); });
  }

  // Drives one datagram to completion: each network write loops back into the engine with no
  // input, while Done, an error or a decrypted packet ends the call.
  void handle_datagram(std::span<const std::uint8_t> bytes) {
    auto o = decapsulate(bytes);
    for (;;) {
      switch (o.kind) {
        case wg::ResultKind::WriteToNetwork:
          send_network(o.bytes);
          // Before the handshake completes, a network write answering a datagram is reported as
          // the handshake response.
          if (!handshake_seen) print(fmt::format("[tunnel] Handshake response sent ({} bytes)", o.bytes.size()));
          o = decapsulate({});
          continue;
        case wg::ResultKind::Done:
          // A cookie reply also answers Done: only a session key counts as a handshake.
          if (!handshake_seen && engine_has_session()) mark_handshake(false);
          return;
        case wg::ResultKind::Err:
          print(fmt::format("[tunnel] Decapsulate error: {}", wg::error_name(o.error)));
          return;
        case wg::ResultKind::WriteToTunnelV4:
        case wg::ResultKind::WriteToTunnelV6:
          // Any decrypted packet proves a session, even one dropped just below for its source.
          mark_handshake(true);
          if (!source_allowed(o)) {
            if (!drop_reported) {
              drop_reported = true;
              print("[tunnel] Dropped a packet from outside the allowed IPs");
            }
            return;
          }
          ++received;
          (void)::write(device.get(), o.bytes.data(), o.bytes.size());
          return;
      }
    }
  }

  // One datagram; false when there was none.
  bool network_turn() {
    // One datagram per call; EAGAIN, EWOULDBLOCK and EINTR end the batch quietly, while other
    // errors are printed and also end it.
    ssize_t n = ::recv(udp.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        print(fmt::format("[tunnel] UDP recv error: {}", errno_text(errno)));
      }
      return false;
    }
    handle_datagram(std::span<const std::uint8_t>(datagram.data(), static_cast<std::size_t>(n)));
    return true;
  }

  bool device_turn() {
    // A TUN read gives one whole packet; a zero read or an error ends this batch.
    ssize_t n = ::read(device.get(), from_device.data(), from_device.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        print(fmt::format("[tunnel] TUN read error: {}", errno_text(errno)));
      }
      return false;
    }
    if (n == 0) return false;
    // Only the engine call is under the lock and the send after it is not, so the receiving thread
    // waits for encryption alone.
    wg::Output o;
    {
      std::lock_guard lock(engine->lock);
      o = engine->session->encapsulate(std::span<const std::uint8_t>(from_device.data(), static_cast<std::size_t>(n)), device_out);
    }
    if (o.kind == wg::ResultKind::WriteToNetwork) {
      ++sent;
      send_network(o.bytes);
    } else if (o.kind == wg::ResultKind::Err) {
      print(fmt::format("[tunnel] Encapsulate error: {}", wg::error_name(o.error)));
    }
    // True even after an engine error, so one bad packet does not cut the batch short.
    return true;
  }

  // Lets the engine act on elapsed time; a network write it asks for is sent, and an error is
  // printed.
  void tick() {
    wg::Output o;
    {
      std::lock_guard lock(engine->lock);
      o = engine->session->update_timers(out);
    }
    if (o.kind == wg::ResultKind::WriteToNetwork) send_network(o.bytes);
    else if (o.kind == wg::ResultKind::Err) print(fmt::format("[tunnel] Timer error: {}", wg::error_name(o.error)));
  }

  void run() {
    print("[tunnel] Sending handshake initiation...");
    wg::Output o;
    {
      std::lock_guard lock(engine->lock);
      // The initiation goes out before either loop starts; a send failure or unexpected result is
      // only printed, and the loops start anyway.
      o = engine->session->format_handshake_initiation(out, false);
    }
    if (o.kind == wg::ResultKind::WriteToNetwork) {
      ssize_t n = ::send(udp.get(), o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) print(fmt::format("[tunnel] Handshake initiation sent ({} bytes)", n));
      else print(fmt::format("[tunnel] ERROR sending handshake: {}", errno_text(errno)));
    } else {
      print(fmt::format("[tunnel] Unexpected handshake result: {}", wg::result_name(o.kind)));
    }
    // Packets from the system go out on a second thread, so that each direction has a core while
    // the other waits in a system call.
    std::thread outbound([this] {
      ::pthread_setname_np(::pthread_self(), "wg-tunnel-tx");
      // Up to kBatch packets at a time, then a poll on the device and the eventfd with a kTick
      // timeout, so `running` is rechecked even when nothing arrives.
      while (running->load()) {
        bool active = false;
        for (int i = 0; i < kBatch && device_turn(); ++i) active = true;
        if (active) continue;
        pollfd fds[2] = {{device.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        (void)::poll(fds, 2, static_cast<int>(kTick.count()));
      }
    });
    auto last_tick = std::chrono::steady_clock::now();
    while (running->load()) {
      bool active = false;
      // The tick is checked after each batch, so a steady stream of datagrams delays the timers by
      // at most one batch.
      for (int i = 0; i < kBatch && network_turn(); ++i) active = true;
      auto now = std::chrono::steady_clock::now();
      if (now - last_tick >= kTick) {
        last_tick = now;
        tick();
      }
      if (active) continue;
      // Idle: wait for a datagram, the stop signal or the next tick.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kTick - (now - last_tick)).count() + 1;
      // The wait lasts until the next tick is due: 30 ms after a tick, left is 100 - 30 + 1 = 71
      // ms, the extra millisecond making up for truncation to whole milliseconds.
      pollfd fds[2] = {{udp.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      (void)::poll(fds, 2, static_cast<int>(std::max<long>(left, 1)));
    }
    // The totals are printed only after the outbound thread, which shares this Loop and its
    // counters, has finished.
    outbound.join();
    print(fmt::format("[tunnel] Stopped. Sent: {}, Received: {}", sent, received));
  }
};

}  // namespace

// The eventfd is never read, so after this write it stays readable and both threads' polls return
// at once until they see `running` cleared. The session is reset only after the join, so the loop
// never finds it gone. A second call, as from the destructor, finds no thread and resets nothing
// new.
void RunningTunnel::release() {
  running->store(false);
  if (wake) {
    std::uint64_t one = 1;
    (void)::write(wake.get(), &one, sizeof one);
  }
  if (thread && thread->joinable()) thread->join();
  thread.reset();
  // The session holds the keys: it goes with the thread, as the socket and device do.
  if (engine) {
    std::lock_guard lock(engine->lock);
    engine->session.reset();
  }
}

// Reads the session's own counters under the lock, returning -1 and zeros with no engine or no
// session. The age is truncated to whole seconds, so 1.9 s reads as 1.
TunnelStats RunningTunnel::stats() const {
  TunnelStats figures;
  if (!engine) return figures;
  wg::Stats s;
  {
    std::lock_guard lock(engine->lock);
    if (!engine->session) return figures;
    s = engine->session->stats();
  }
  if (s.since_last_handshake)
    figures.handshake_age_sec = std::chrono::duration_cast<std::chrono::seconds>(*s.since_last_handshake).count();
  figures.rx_bytes = s.rx_bytes;
  figures.tx_bytes = s.tx_bytes;
  return figures;
}

// The canonical check runs first with its own reasons, then the decoder's. A decoded length other
// than wg::kKeySize returns size_error as given.
base::Result<std::string> decode_key(std::string_view text, std::string_view what, std::string_view size_error) {
  if (auto problem = base64_problem(text)) return base::err(fmt::format("Invalid {} base64: {}", what, *problem));
  auto bytes = base::base64_decode(text);
  if (!bytes.ok()) return base::err(fmt::format("Invalid {} base64: {}", what, bytes.error()));
  if (bytes->size() != wg::kKeySize) return base::err(std::string(size_error));
  return std::move(*bytes);
}

base::Result<std::unique_ptr<RunningTunnel>> tunnel_start(Fd device, TunnelParams params, LinePrinter print) {
  // Both keys are checked before anything is printed or any socket is opened.
  auto private_key = decode_key(params.private_key, "private key", "Private key must be 32 bytes");
  if (!private_key.ok()) return std::move(private_key).take_error();
  auto server_key = decode_key(params.server_public_key, "server pubkey", "Server public key must be 32 bytes");
  if (!server_key.ok()) return std::move(server_key).take_error();
  const std::string endpoint = endpoint_text(params.endpoint);
  print(fmt::format("[tunnel] Creating tunnel to {}", endpoint));

  wg::SessionConfig config;
  // The size check above guarantees the 32 bytes copied here; the decoded text is zeroed right
  // after the copy, before the session is built.
  config.private_key.assign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(private_key->data()), 32));
  std::copy_n(reinterpret_cast<const std::uint8_t*>(server_key->data()), 32, config.peer_public_key.begin());
  config.persistent_keepalive = params.persistent_keepalive;
  config.index = 0;
  std::fill(private_key->begin(), private_key->end(), '\0');
  auto session = std::make_unique<wg::Session>(std::move(config), base::system_clock(), wg::system_random());

  // Bound to the wildcard address with port 0, so the kernel picks the local port. connect then
  // fixes the server as the only destination and, for UDP, drops datagrams from any other address.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp) return base::err(fmt::format("Failed to bind UDP socket: {}", errno_text(errno)));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return base::err(fmt::format("Failed to bind UDP socket: {}", errno_text(errno)));
  }
  if (::connect(udp.get(), reinterpret_cast<const sockaddr*>(&params.endpoint.storage), params.endpoint.size) != 0) {
    return base::err(fmt::format("Failed to connect UDP to {}: {}", endpoint, errno_text(errno)));
  }
  // The FORCE options may exceed the system limit but need privilege. When refused, the plain
  // option is tried, which the kernel caps at its maximum, and its failure is ignored.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(udp.get(), SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      (void)::setsockopt(udp.get(), SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  int flags = ::fcntl(udp.get(), F_GETFL);
  if (flags < 0 || ::fcntl(udp.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::err(fmt::format("Failed to set non-blocking: {}", errno_text(errno)));
  }
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  // Only informational: a failure here is printed and the start goes on.
  if (::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &local_size) == 0) {
    SocketAddress l;
    std::memcpy(&l.storage, &local, sizeof local);
    l.size = local_size;
    print(fmt::format("[tunnel] UDP socket bound to Ok({})", endpoint_text(l)));
  } else {
    print(fmt::format("[tunnel] UDP socket bound to Err({})", errno_text(errno)));
  }

  auto tunnel = std::make_unique<RunningTunnel>();
  tunnel->interface_name = params.interface_name;
  tunnel->endpoint = endpoint;
  // The eventfd exists before the thread so both loop threads can wait on it; a failure to make it
  // is reported as a spawn failure.
  tunnel->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!tunnel->wake) return base::err(fmt::format("Failed to spawn tunnel thread: {}", errno_text(errno)));

  tunnel->engine = std::make_shared<TunnelEngine>();
  tunnel->engine->session = std::move(session);
  auto loop = std::make_unique<Loop>();
  loop->engine = tunnel->engine;
  loop->udp = std::move(udp);
  loop->device = std::move(device);
  // Only the descriptor number is copied: RunningTunnel keeps the Fd, and release() joins the
  // thread before it can be closed.
  loop->wake = tunnel->wake.get();
  loop->running = tunnel->running;
  loop->handshake_done = tunnel->handshake_done;
  loop->allowed = std::move(params.allowed_sources);
  loop->print = std::move(print);
  try {
    // The thread owns the Loop; destroying it there closes the socket and device once both
    // directions have stopped.
    tunnel->thread.emplace([loop = std::move(loop)]() mutable {
      ::pthread_setname_np(::pthread_self(), "wg-tunnel");
      loop->run();
      // The socket and device go here: closing the device removes the interface.
      loop.reset();
    });
  } catch (const std::system_error& e) {
    return base::err(fmt::format("Failed to spawn tunnel thread: {}", e.what()));
  }
  return tunnel;
}

// The limit is checked before the flag, so a zero limit returns false even after a handshake. A
// handshake published before `running` cleared still returns true within the limit.
bool wait_for_handshake(const RunningTunnel& tunnel, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    if (tunnel.handshake_done->load()) return true;
    if (!tunnel.running->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvane::plugins::vpn::linux_tunnel
