// The cookie-reply path against an independent implementation of the protocol (wg_peer.py, built
// on Python's cryptography and hashlib) over loopback UDP: the engine as the initiator of a
// peer under load, and as a responder under load. The engine's clock is a manual one, so the
// retransmission that carries the cookie comes without waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "wg-engine/session.h"
#include "wg-engine/test_support.h"

// Passed to posix_spawn, so the Python child inherits this process's environment.
extern char** environ;

namespace korvane::wg {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// The Python peer as a child process; its first output line names its port.
class PythonPeer {
 public:
  explicit PythonPeer(const std::vector<std::string>& args) {
    int out[2];
    // If the pipe cannot be made, pid_ and out_ stay -1 and the destructor has nothing to kill or
    // close.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child's copy of the read
    // end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv_s{KORVANE_WG_PYTHON, KORVANE_WG_PEER_SCRIPT};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // When the spawn fails, pid_ is reset to -1 so the destructor does not kill or wait.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so after the child exits read() sees end of file and line()
    // returns at once rather than after the timeout.
    close(out[1]);
    out_ = out[0];
  }
  ~PythonPeer() {
    if (pid_ > 0) {
      // SIGKILL followed by waitpid reaps the child. This is skipped once wait() has already
      // reaped it.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads stdout up to the next line feed, within 10 s.
  std::optional<std::string> line() {
    std::string s;
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      // Reading one byte at a time leaves any later output in the pipe for the next call. A
      // timeout, end of file or read error returns nothing, and a partial line is dropped.
      if (poll(&p, 1, 10000) <= 0 || read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return s;
      s += c;
    }
  }

  // The exit status, waiting up to 10 s.
  int wait() {
    // 1000 rounds of 10 ms make up the 10 s. The result is -1 when the child is still running and
    // 128 when it ended without a normal exit.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Cleared so the destructor does not signal a process that has already been reaped.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class Udp {
 public:
  // Binding to loopback with port 0 lets the kernel choose a free port, which getsockname then
  // reads back into port.
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd_); }
  void send_to(std::uint16_t to, std::span<const std::uint8_t> bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within 10 s, with its source.
  std::optional<std::pair<Packet, SourceAddress>> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return std::nullopt;
    // 65536 bytes hold any UDP datagram whole, and the buffer is then shrunk to the received
    // length.
    Packet buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    SourceAddress s;
    // The address is kept as four bytes in network order, with the port in host order; the
    // responder test passes this to decapsulate.
    std::memcpy(s.ip.data(), &from.sin_addr, 4);
    s.ip_size = 4;
    s.port = ntohs(from.sin_port);
    return std::make_pair(buf, s);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

// The answer to the peer's packet: source and destination swapped, the same payload.
Packet echo_of(std::span<const std::uint8_t> packet) {
  // Skipping 28 bytes, a 20-byte IPv4 header without options plus the 8-byte UDP header, leaves
  // only the payload. This holds only for packets without IP options.
  const std::string payload(packet.begin() + 28, packet.end());
  return testing::ipv4_udp({10, 99, 0, 2}, {10, 99, 0, 1}, 4000, 9000, payload);
}

class CookiePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // random is a FakeRandom built from a fixed value, so both keys are the same on every run.
    if (access(KORVANE_WG_PYTHON, X_OK) != 0) GTEST_SKIP() << "no Python interpreter";
    random.fill(engine_key.mutable_bytes());
    random.fill(peer_key.mutable_bytes());
  }
  // The Python peer gets its own private key and the engine's public key, in hex, which mirrors
  // the engine's SessionConfig.
  std::vector<std::string> keys() {
    return {"--private", testing::to_hex(peer_key.bytes()), "--peer-public",
            testing::to_hex(testing::public_of(engine_key))};
  }

  base::ManualClock clock;
  testing::FakeRandom random{2024};
  SecretKey engine_key, peer_key;
  Packet out = Packet(65536);
};

TEST_F(CookiePeer, EngineInitiatesToAPeerUnderLoad) {
  auto args = keys();
  // The mode name has to come first, ahead of the key options.
  args.insert(args.begin(), "responder-under-load");
  PythonPeer python(args);
  auto first = python.line();
  // The first line reads "PORT n", and substr(5) drops "PORT ".
  ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << "peer did not start (is python3-cryptography installed?)";
  const auto peer_port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

  SessionConfig config;
  config.private_key = engine_key;
  config.peer_public_key = testing::public_of(peer_key);
  Session session(std::move(config), clock, random);
  Udp udp;

  // A loaded peer answers the first initiation with a cookie reply. Decapsulating that reply only
  // stores the cookie, so the result is Done and nothing is sent.
  Output o = session.format_handshake_initiation(out, false);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork);
  udp.send_to(peer_port, o.bytes);
  auto cookie = udp.receive();
  ASSERT_TRUE(cookie);
  ASSERT_EQ(cookie->first.size(), kCookieReplySize);
  EXPECT_EQ(session.decapsulate(std::nullopt, cookie->first, out).kind, ResultKind::Done);

  clock.advance(5400ms);  // past REKEY_TIMEOUT and its largest jitter
  o = session.update_timers(out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork);
  // The retransmitted initiation has the full initiation size and now carries a MAC2 made with the
  // stored cookie, which the loaded peer accepts.
  ASSERT_EQ(o.bytes.size(), kInitiationSize);
  udp.send_to(peer_port, o.bytes);

  auto response = udp.receive();
  ASSERT_TRUE(response);
  o = session.decapsulate(std::nullopt, response->first, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork) << error_name(o.error);
  udp.send_to(peer_port, o.bytes);  // the keepalive that confirms the keys
  // A further call with an empty datagram returns Done, so the keepalive was the only packet
  // waiting to be sent.
  EXPECT_EQ(session.decapsulate(std::nullopt, {}, out).kind, ResultKind::Done);

  auto data = udp.receive();
  ASSERT_TRUE(data);
  o = session.decapsulate(std::nullopt, data->first, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToTunnelV4) << error_name(o.error);
  // The inner packet's source address ends in 1.
  EXPECT_EQ(o.source.bytes[3], 1);
  const Packet answer = echo_of(o.bytes);
  o = session.encapsulate(answer, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork);
  udp.send_to(peer_port, o.bytes);
  // The test expects the peer to print OK and exit with 0 once it has the echo.
  EXPECT_EQ(python.line().value_or(""), "OK");
  EXPECT_EQ(python.wait(), 0);
}

TEST_F(CookiePeer, EngineUnderLoadAnswersWithACookieFirst) {
  Udp udp;
  auto args = keys();
  args.insert(args.begin(), "initiator-to-loaded");
  args.push_back("--engine-port");
  args.push_back(std::to_string(udp.port));
  PythonPeer python(args);
  auto first = python.line();
  ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << "peer did not start (is python3-cryptography installed?)";
  const auto peer_port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

  // The limiter gets a random source of its own, so its draws do not use up the session's
  // sequence.
  testing::FakeRandom limiter_random(7);
  SessionConfig config;
  config.private_key = engine_key;
  config.peer_public_key = testing::public_of(peer_key);
  config.rate_limiter = std::make_shared<RateLimiter>(clock, limiter_random, 0);  // always under load
  Session session(std::move(config), clock, random);

  // The peer sends its initiation to udp.port, which it was given through --engine-port. The
  // source address is passed to decapsulate so the engine can bind its cookie to it.
  auto initiation = udp.receive();
  ASSERT_TRUE(initiation);
  Output o = session.decapsulate(initiation->second, initiation->first, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork) << error_name(o.error);
  // Because the engine is under load, it answers with a cookie reply, not a handshake response.
  ASSERT_EQ(o.bytes.size(), kCookieReplySize);
  udp.send_to(peer_port, o.bytes);

  // The peer retries with the cookie's MAC2, and the engine now returns a full response even
  // though the limit is still 0.
  auto again = udp.receive();
  ASSERT_TRUE(again);
  o = session.decapsulate(again->second, again->first, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork) << error_name(o.error);
  ASSERT_EQ(o.bytes.size(), kResponseSize);
  udp.send_to(peer_port, o.bytes);

  auto data = udp.receive();
  ASSERT_TRUE(data);
  o = session.decapsulate(data->second, data->first, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToTunnelV4) << error_name(o.error);
  const Packet answer = echo_of(o.bytes);
  o = session.encapsulate(answer, out);
  ASSERT_EQ(o.kind, ResultKind::WriteToNetwork) << error_name(o.error);
  udp.send_to(peer_port, o.bytes);
  EXPECT_EQ(python.line().value_or(""), "OK");
  EXPECT_EQ(python.wait(), 0);
  // A recorded time since the last handshake shows that the responder side finished its handshake.
  EXPECT_TRUE(session.stats().since_last_handshake);
}

}  // namespace
}  // namespace korvane::wg
