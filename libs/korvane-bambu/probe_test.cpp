/*
 * Runs probe_printer against loopback peers built on raw sockets. Each probe runs on its own
 * io_context. PlainPeer serves one connection on a background thread, and its atomics report
 * whether it accepted and whether the client closed. The tests cover host texts refused before any
 * connection, refused ports, peers without TLS, time-outs and cancellation by the caller.
 */
#include "korvane-bambu/probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 on Asio coroutine frames

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ProbeError::Kind;

// io.run returns only once the probe has finished, so result.get() does not block. It rethrows
// anything the coroutine threw.
ProbeResult run_probe(std::string host, std::chrono::nanoseconds timeout) {
  asio::io_context io;
  auto result = asio::co_spawn(io, probe_printer(std::move(host), timeout), asio::use_future);
  io.run();
  return result.get();
}

// On success it records a failure and returns a default ProbeError (Unreachable, empty message),
// so the caller's comparisons still run.
ProbeError error_of(const ProbeResult& result) {
  if (const auto* e = std::get_if<ProbeError>(&result)) return *e;
  ADD_FAILURE() << "the probe succeeded with " << std::get<ProbeInfo>(result).serial;
  return {};
}

// Port 0 lets the kernel pick a free port, read back with port_of. SO_REUSEADDR lets the fixed
// port 8883 be bound again while old connections on it linger. Returns -1 when bind or listen
// fails.
int listening_socket(std::uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A plain TCP service on 127.0.0.1 that accepts one connection and then closes it at once,
// answers garbage, or stays silent until the client goes away.
class PlainPeer {
 public:
  enum class Behaviour { Close, Garbage, Silent };

  // Listens before the thread starts, so port() is valid at once. The runtime_error is what the
  // port-8883 test catches to skip.
  explicit PlainPeer(Behaviour behaviour, std::uint16_t port = 0) : fd_(listening_socket(port)) {
    if (fd_ < 0) throw std::runtime_error("cannot listen");
    port_ = port_of(fd_);
    thread_ = std::thread([this, behaviour] { serve(behaviour); });
  }
  // stop_ ends any poll loop within about 20 ms. The join comes before close so the thread never
  // polls a closed descriptor.
  ~PlainPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  // True once the client closed the connection it opened.
  bool client_closed() const { return client_closed_; }

 private:
  // Waits for fd to become readable, giving up when the peer is told to stop.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      // The 20 ms poll timeout lets stop_ be checked between waits.
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve(Behaviour behaviour) {
    if (!readable(fd_)) return;
    // Only the first connection is ever accepted.
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    accepted_ = true;
    if (behaviour == Behaviour::Garbage) {
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)!write(conn, reply.data(), reply.size());
    }
    if (behaviour == Behaviour::Silent) {
      char buffer[4096];
      // A read of 0 or an error means the client closed. If stop_ comes first, client_closed_
      // stays false.
      while (readable(conn)) {
        const ssize_t n = read(conn, buffer, sizeof buffer);
        if (n <= 0) {
          client_closed_ = true;
          break;
        }
      }
    }
    close(conn);
  }

  int fd_;
  std::uint16_t port_ = 0;
  // Written by one thread and read by the other, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

TEST(Probe, HostTextsThatAreNeitherNamesNorAddressesFailAtOnce) {
  for (const char* host : {"", "   ", "bad host", "printer!", "a..b", "-printer.local", "printer-.local", "1.2.3.04",
                           "256.1.1.1", "10.0.0", "fe80::1%eth0", "[::1]:8883", "привет.local"}) {
    EXPECT_EQ(error_of(run_probe(host, 5s)), (ProbeError{Kind::Unreachable, "invalid dns name"})) << host;
  }
}

TEST(Probe, AClosedPortIsUnreachable) {
  // The port is closed at once, so nothing listens there. Both the literal and the resolver paths
  // must report the refusal.
  const int fd = listening_socket();
  const std::uint16_t port = port_of(fd);
  close(fd);
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)}) {
    EXPECT_EQ(error_of(run_probe(host, 5s)), (ProbeError{Kind::Unreachable, "Connection refused"})) << host;
  }
  // Without a deadline the answer is the same.
  EXPECT_EQ(error_of(run_probe("127.0.0.1:" + std::to_string(port), std::chrono::nanoseconds::max())).kind,
            Kind::Unreachable);
}

TEST(Probe, APeerThatDoesNotSpeakTlsIsUnreachable) {
  for (const auto behaviour : {PlainPeer::Behaviour::Close, PlainPeer::Behaviour::Garbage}) {
    PlainPeer peer(behaviour);
    const ProbeError e = error_of(run_probe("127.0.0.1:" + std::to_string(peer.port()), 5s));
    // These peers break the handshake before any certificate is judged, which says nothing about
    // the peer, so the kind is Unreachable rather than NotBambu.
    EXPECT_EQ(e.kind, Kind::Unreachable) << e.message;
    EXPECT_FALSE(e.message.empty());
    EXPECT_TRUE(peer.accepted());
  }
}

TEST(Probe, ASilentPeerTimesOutAndTheConnectionIsClosed) {
  PlainPeer peer(PlainPeer::Behaviour::Silent);
  EXPECT_EQ(error_of(run_probe(" 127.0.0.1:" + std::to_string(peer.port()) + " ", 100ms)),
            (ProbeError{Kind::Timeout, ""}));
  EXPECT_TRUE(peer.accepted());
  // The client's close reaches the peer thread asynchronously, so this waits up to 500 × 10 ms.
  for (int i = 0; i < 500 && !peer.client_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.client_closed());
}

TEST(Probe, CancellingTheCallerClosesTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  PlainPeer peer(PlainPeer::Behaviour::Silent);
  asio::io_context io;
  auto outcome = asio::co_spawn(
      io,
      [port = peer.port()]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The 100 ms timer beats the 1 h probe, so the operator cancels the probe, and the probe
        // must then close its socket.
        const auto first = co_await (probe_printer("127.0.0.1:" + std::to_string(port), 1h) ||
                                     timer.async_wait(asio::use_awaitable));
        // The operator flattens the probe's variant: the timer's alternative comes last.
        co_return std::holds_alternative<std::monostate>(first);
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(outcome.get()) << "the caller's timer came first";
  for (int i = 0; i < 500 && !peer.client_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.client_closed());
}

TEST(Probe, WithoutAPortItConnectsToPort8883) {
  std::unique_ptr<PlainPeer> peer;
  try {
    peer = std::make_unique<PlainPeer>(PlainPeer::Behaviour::Silent, 8883);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "127.0.0.1:8883 is taken";
  }
  // The Silent peer never answers, so the 100 ms limit expires. A Timeout together with accepted()
  // shows the connection reached 8883.
  EXPECT_EQ(error_of(run_probe("127.0.0.1", 100ms)).kind, Kind::Timeout);
  EXPECT_TRUE(peer->accepted());
}

}  // namespace
}  // namespace korvane::bambu
