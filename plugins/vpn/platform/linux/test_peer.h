/*
 * Test doubles for driving the tunnel end to end without a real server or TUN device. Peer owns an
 * engine session and a loopback UDP socket served by its own thread. That thread learns the
 * client's address from the first datagram, answers through the session, stores decrypted IPv4
 * packets, and only then starts sending what the test queued. DevicePair stands in for the TUN
 * descriptor with a packet-preserving socket pair, and the packet builders make and unpack the
 * IPv4/UDP datagrams exchanged across it.
 */
#pragma once
// For tests of the tunnel: a WireGuard server made of our engine on a loopback UDP socket (it
// answers handshakes and hands decrypted packets to the test), a device end the test holds,
// IPv4 packet builders and a recording line sink.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "plugins/vpn/platform/linux/fd.h"
#include "wg-engine/session.h"
#include "wg-engine/test_support.h"

namespace korvane::plugins::vpn::linux_tunnel::testing {

// Standard base64 of the raw secret key bytes, the form the tunnel's parameters take.
inline std::string key_text(const wg::SecretKey& k) {
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
// Standard base64 of the public key that belongs to this secret key.
inline std::string public_text(const wg::SecretKey& k) {
  auto p = wg::testing::public_of(k);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

// Host-order integer with the first octet in the top byte, as the tunnel's own parsers return.
inline std::uint32_t ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// An IPv4/UDP packet with the given addresses and payload.
inline std::vector<std::uint8_t> ipv4_packet(std::uint32_t src, std::uint32_t dst, const std::string& payload) {
  // 28 bytes of headers, a 20-byte IPv4 header with no options plus an 8-byte UDP header, followed
  // by the payload.
  std::vector<std::uint8_t> p(28 + payload.size());
  // Version 4 with a header length of five 32-bit words; bytes 2 and 3 hold the total length
  // big-endian, byte 8 the TTL and byte 9 protocol 17, UDP.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    // Each address is written most significant octet first, the network order the header uses.
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  // The UDP length covers its own 8-byte header plus the payload: a 5-byte payload gives 13, in a
  // 33-byte packet overall.
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

inline std::string payload_of(const std::vector<std::uint8_t>& packet) {
  // Everything after the fixed 28 header bytes; a packet of 28 bytes or fewer yields an empty
  // string.
  return packet.size() > 28 ? std::string(packet.begin() + 28, packet.end()) : std::string();
}

// Lines from any thread.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    // Searches a copy taken under the lock, so the mutex is not held while comparing.
    for (const auto& l : all()) {
      if (l == line) return true;
    }
    return false;
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : all()) {
      // rfind starting at position 0 can only match at the start, so this is a starts-with test.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  auto sink() {
    // The callable captures this, so the Lines object must outlive every thread that prints
    // through it.
    return [this](std::string_view line) { add(line); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The device's two ends: the tunnel reads and writes one, the test the other.
struct DevicePair {
  Fd tunnel_end;
  Fd test_end;
  DevicePair() {
    int sv[2];
    // SOCK_SEQPACKET keeps each send as one message, as a TUN device gives one packet per read.
    // Only the tunnel's end is made non-blocking, and if the pair cannot be made neither end is
    // reset.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
      tunnel_end.reset(sv[0]);
      test_end.reset(sv[1]);
      ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    }
  }
  void write(const std::vector<std::uint8_t>& packet) const {
    (void)::send(test_end.get(), packet.data(), packet.size(), 0);
  }
  // One packet within the limit; an empty vector after the limit. `closed` tells when the
  // tunnel's end went away.
  std::vector<std::uint8_t> read(std::chrono::milliseconds limit, bool* closed = nullptr) const {
    // Waits up to the limit for data or hang-up; a timeout or poll error returns an empty vector
    // and leaves `closed` untouched.
    pollfd p{test_end.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::vector<std::uint8_t> buf(65536);
    ssize_t n = ::recv(test_end.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // A zero-byte receive is taken as the tunnel's end having closed.
    if (n == 0 && closed) *closed = true;
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Reads in 20 ms slices until a close is seen or the limit passes, discarding any packets that
  // arrive meanwhile.
  bool closed_within(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool closed = false;
      (void)read(std::chrono::milliseconds(20), &closed);
      if (closed) return true;
    }
    return false;
  }
};

// The server side: answers handshakes, keeps what it decrypts and sends what the test queues.
class Peer {
 public:
  Peer(const wg::SecretKey& server_key, const wg::PublicKey& client_public, bool silent = false) : silent_(silent) {
    wg::SessionConfig config;
    config.private_key = server_key;
    config.peer_public_key = client_public;
    session_ = std::make_unique<wg::Session>(std::move(config), base::system_clock(), wg::system_random());
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    // The run loop checks stop_ after each poll of at most 5 ms, so the join returns promptly.
    stop_ = true;
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void send(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(packet));
  }
  std::vector<std::vector<std::uint8_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts every datagram received, silent mode included, where nothing is decrypted or answered.
  std::size_t datagrams() const { return datagrams_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> in(65536), out(65536);
    sockaddr_in from{};
    // The client's address is only known after its first datagram; until then queued packets wait
    // in outgoing_ and the timers do not run.
    bool have_client = false;
    auto last_tick = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{socket_.get(), POLLIN, 0};
      ::poll(&p, 1, 5);
      socklen_t size = sizeof from;
      // The socket is non-blocking, so after a poll timeout this returns -1 and the turn moves
      // straight on to the queue.
      ssize_t n = ::recvfrom(socket_.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n > 0) {
        ++datagrams_;
        have_client = true;
        if (!silent_) {
          auto o = session_->decapsulate(std::nullopt, std::span<const std::uint8_t>(in.data(), std::size_t(n)), out);
          // After each network write, the engine is called again with no input to flush what it
          // still holds, until it answers with anything but a network write.
          while (o.kind == wg::ResultKind::WriteToNetwork) {
            ::sendto(socket_.get(), o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            o = session_->decapsulate(std::nullopt, {}, out);
          }
          // Only decrypted IPv4 packets are kept; every other result ends the turn here.
          if (o.kind == wg::ResultKind::WriteToTunnelV4) {
            std::lock_guard lock(mutex_);
            received_.emplace_back(o.bytes.begin(), o.bytes.end());
          }
        }
      }
      std::deque<std::vector<std::uint8_t>> queue;
      {
        std::lock_guard lock(mutex_);
        // Swapping under the lock takes the whole queue at once, so send() never waits while
        // packets are encrypted.
        if (have_client) queue.swap(outgoing_);
      }
      for (auto& packet : queue) {
        auto o = session_->encapsulate(packet, out);
        if (o.kind == wg::ResultKind::WriteToNetwork) {
          ::sendto(socket_.get(), o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
      }
      // Timers run about every 100 ms, and only for a non-silent peer that has heard from a
      // client.
      if (std::chrono::steady_clock::now() - last_tick > std::chrono::milliseconds(100) && have_client && !silent_) {
        last_tick = std::chrono::steady_clock::now();
        auto o = session_->update_timers(out);
        if (o.kind == wg::ResultKind::WriteToNetwork) {
          ::sendto(socket_.get(), o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
      }
    }
  }

  bool silent_;
  std::unique_ptr<wg::Session> session_;
  Fd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> datagrams_{0};
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::thread thread_;
};

}  // namespace korvane::plugins::vpn::linux_tunnel::testing
