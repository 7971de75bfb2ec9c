// The tunnel's listener and slot in this process: which port it answers, that one listener is
// left whatever the order of opens, refusals that stop nothing, the time limit on a stalled host,
// a listener that dies of an accept failure being logged, and a connection whose owner cannot be
// told being refused with the reason.
#include "ssh_tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/test_support.h"

using namespace korvane;
using namespace std::chrono_literals;
namespace ssh = korvane::hub::ssh;

namespace {

// Ports of the sockets of this process that listen on 127.0.0.1.
std::set<std::uint16_t> own_listeners() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (st == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode))
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// Polls until `done` holds or two seconds have passed.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Connects a socket made earlier (before a descriptor limit, say) to a loopback port.
bool connect_socket(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!connect_socket(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on a port of the system's choice and never accepts.
struct Held {
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Held() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// True when the peer closed the connection within two seconds without sending anything.
bool closed_at_once(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// The sanitizers look at memory through a pipe of their own: with no descriptor left for it they
// report objects they could not read (an invalid vptr), so the tests that use up every descriptor
// run in the plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kNeedsDescriptors = "the sanitizers need descriptors that this test uses up";

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() {
    // The system's choice: these tests run beside others that may hold 2222.
    settings.port = 0;
    settings.hub_host = "hub.korvane.tech";
  }
  ~Tunnel() override {
    (void)ssh::ssh_close_tunnel();
    eventually([] { return own_listeners().empty(); });
    rt.shutdown();
  }
  std::uint16_t open(std::string_view base_url, std::string token = "t") {
    auto port = ssh::ssh_open_tunnel(rt.executor(), base_url, std::move(token), settings);
    EXPECT_TRUE(port.ok()) << port.error();
    return port.ok() ? *port : 0;
  }

  base::Runtime rt{2, 1};
  ssh::TunnelSettings settings;
};

}  // namespace

TEST(TunnelSettings, ProductionValues) {
  ssh::TunnelSettings s;
  EXPECT_EQ(s.port, 2222);
  EXPECT_EQ(s.open_timeout, 15000ms);
}

TEST_F(Tunnel, ClosingWithoutATunnelSucceedsEveryTime) {
  EXPECT_TRUE(ssh::ssh_close_tunnel().ok());
  EXPECT_TRUE(ssh::ssh_close_tunnel().ok());
}

TEST_F(Tunnel, EndingWaitsUntilTheListenerIsClosed) {
  ssh::ssh_end_tunnel();  // none open
  auto port = open("http://127.0.0.1:1");
  ASSERT_EQ(own_listeners(), std::set<std::uint16_t>{port});
  ssh::ssh_end_tunnel();
  EXPECT_TRUE(own_listeners().empty()) << "closed before it returned";
  ssh::ssh_end_tunnel();
  // The slot is free for the next open.
  auto next = open("http://127.0.0.1:1");
  EXPECT_EQ(own_listeners(), std::set<std::uint16_t>{next});
}

TEST_F(Tunnel, EndingJustAfterAConnectionStillWaitsForTheClose) {
  // The stop can land while an accepted connection is handed over; the loop then ends at its next
  // accept, and the listener must be closed by then all the same.
  ::testing::internal::CaptureStderr();  // each connection's failed open prints a line
  for (int i = 0; i < 300; ++i) {
    auto port = open("http://127.0.0.1:1");
    int fd = connect_to(port);
    ssh::ssh_end_tunnel();
    auto left = own_listeners();
    if (fd >= 0) ::close(fd);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(left.empty()) << "round " << i;
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(Tunnel, ThePreferredPortWhenFreeElseOneTheSystemChooses) {
  Held held;
  settings.port = held.port;
  auto port = open("http://127.0.0.1:1");
  EXPECT_NE(port, 0);
  EXPECT_NE(port, held.port);
  EXPECT_EQ(own_listeners(), (std::set<std::uint16_t>{held.port, port}));
  // Another port that is free now is taken as it is.
  std::uint16_t free_port;
  {
    Held probe;
    free_port = probe.port;
  }
  settings.port = free_port;
  EXPECT_EQ(open("http://127.0.0.1:1"), free_port);
}

TEST_F(Tunnel, AReopenStopsTheOldListener) {
  auto first = open("http://127.0.0.1:1");
  auto second = open("http://127.0.0.2:1");
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  EXPECT_TRUE(eventually([&] { return own_listeners() == std::set<std::uint16_t>{second}; }));
  ASSERT_TRUE(ssh::ssh_close_tunnel().ok());
  EXPECT_TRUE(eventually([] { return own_listeners().empty(); }));
}

TEST_F(Tunnel, OverlappingOpensLeaveOneListener) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::uint16_t> answered;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto port = ssh::ssh_open_tunnel(rt.executor(), "http://127.0.0.1:1", "t", settings);
        ASSERT_TRUE(port.ok());
        std::lock_guard lock(mutex);
        answered.push_back(*port);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.size(), 40u);
  ASSERT_TRUE(eventually([] { return own_listeners().size() == 1; })) << own_listeners().size();
  ASSERT_TRUE(ssh::ssh_close_tunnel().ok());
  EXPECT_TRUE(eventually([] { return own_listeners().empty(); }));
}

TEST_F(Tunnel, ARefusedAddressTouchesNothing) {
  auto port = open("http://127.0.0.1:1");
  struct Case {
    const char* base;
    const char* message;
  };
  for (const Case& c : {
           Case{"http://8.8.8.8:7125", "Blocked: ws://8.8.8.8:7125/orbelund/ssh is not a trusted tunnel endpoint"},
           Case{"https://evil.example.com", "Blocked: wss://evil.example.com/orbelund/ssh is not a trusted tunnel endpoint"},
           Case{"http://hub.korvane.tech", "Blocked: ws://hub.korvane.tech/orbelund/ssh is not a trusted tunnel endpoint"},
           Case{"", "Blocked: ws://orbelund/ssh is not a trusted tunnel endpoint"},
           Case{"http://1.2.3.4.5", "Invalid URL: invalid IPv4 address"},
       }) {
    auto r = ssh::ssh_open_tunnel(rt.executor(), c.base, "secret-token", settings);
    ASSERT_FALSE(r.ok()) << c.base;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(own_listeners(), std::set<std::uint16_t>{port});
}

TEST_F(Tunnel, AStalledHostIsGivenUpAfterTheTimeLimit) {
  Held stalled;  // TCP completes in the kernel; no handshake answer ever comes
  settings.open_timeout = 300ms;
  auto port = open(fmt::format("http://127.0.0.1:{}", stalled.port));
  ::testing::internal::CaptureStderr();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_at_once(fd));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 250ms);
  EXPECT_NE(err.find(fmt::format("ssh: не удалось открыть туннель: WebSocket handshake with 127.0.0.1:{} failed: "
                                 "no answer within 300 ms\n",
                                 stalled.port)),
            std::string::npos)
      << err;
}

TEST_F(Tunnel, ATokenThatCannotFormAHeaderClosesEachConnectionSilently) {
  Held host;
  auto port = open(fmt::format("http://127.0.0.1:{}", host.port), "line\nfeed");
  ::testing::internal::CaptureStderr();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_at_once(fd));
  ::close(fd);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(own_listeners(), (std::set<std::uint16_t>{host.port, port})) << "the listener goes on";
}

TEST_F(Tunnel, AListenerEndedByAnAcceptFailureIsLogged) {
  if (kSanitized) GTEST_SKIP() << kNeedsDescriptors;
  base::log::Capture log;
  auto port = open("http://127.0.0.1:1");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // No descriptor is left for the listener's accept: new ones take the lowest free number, and
  // the limit is set to it.
  base::testing::DescriptorLimit limit(0);
  ASSERT_TRUE(limit.set());
  bool connected = connect_socket(client, port);
  const auto line = fmt::format("ssh tunnel: the listener on 127.0.0.1:{} stopped: Too many open files", port);
  bool logged = eventually([&] { return log.contains(line); });
  limit.lift();
  ::close(client);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged) << line;
  EXPECT_TRUE(eventually([&] { return own_listeners().empty(); }));
  // The next open starts a new listener as usual.
  auto next = open("http://127.0.0.1:1");
  EXPECT_EQ(own_listeners(), std::set<std::uint16_t>{next});
}

TEST_F(Tunnel, AConnectionWhoseOwnerCannotBeToldIsRefusedWithTheReason) {
  if (kSanitized) GTEST_SKIP() << kNeedsDescriptors;
  base::log::Capture log;
  auto port = open("http://127.0.0.1:1");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // One descriptor is left: the accept takes it, and the kernel's socket table cannot be opened.
  base::testing::DescriptorLimit limit(1);
  ASSERT_TRUE(limit.set());
  bool connected = connect_socket(client, port);
  const std::string line =
      "ssh tunnel: refused a local connection whose owner cannot be told: cannot read /proc/net/tcp: Too many open files";
  bool logged = eventually([&] { return log.contains(line); });
  limit.lift();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged) << line;
  EXPECT_FALSE(log.contains("another user"));
  EXPECT_TRUE(closed_at_once(client));
  ::close(client);
  EXPECT_EQ(own_listeners(), std::set<std::uint16_t>{port}) << "the listener goes on";
}
