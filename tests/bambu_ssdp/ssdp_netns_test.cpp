/*
 * Tests the SSDP listener against real multicast across two network namespaces made per run, so
 * announcements travel a veth link and never touch the host's network. Tests run as root only;
 * otherwise, or when the namespaces cannot be made, they are skipped. A helper thread enters a
 * namespace for each action, so the listener starts inside the hub namespace and the announcer
 * sends from the printer namespace. Callback lists are collected in Seen, and the manual clock is
 * advanced to age the printer from online to offline to gone. One test holds port 2021 first to
 * force a bind failure, another shares it with address reuse.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "korvane-bambu/discovery.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

using namespace std::chrono_literals;
using List = std::vector<DiscoveredPrinter>;

// Runs the ip tool with the given arguments; true only when it exits with status 0, its output
// being discarded.
bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  return test::run(argv, &output) == 0;
}

// Two namespaces of our own: the listener's (10.0.0.2) and the printer's (10.0.0.3), joined by a
// veth pair, each with a multicast route on its end as a host with a default route would have.
// Nothing here reaches the root namespace or any other network.
class Namespaces {
 public:
  Namespaces() {
    // The process id makes the namespace and link names differ between concurrent test processes.
    const std::string id = std::to_string(getpid());
    hub = "kvssdp-hub-" + id;
    printer = "kvssdp-prn-" + id;
    const std::string hub_link = "kvh" + id;
    const std::string printer_link = "kvp" + id;
    ok_ = ip({"netns", "add", hub});
    if (!ok_) return;
    // Stops at the first failing command, leaving ok_ false; the destructor still deletes both
    // namespaces.
    ok_ = ip({"netns", "add", printer}) &&
          ip({"-n", hub, "link", "add", hub_link, "type", "veth", "peer", "name", printer_link, "netns", printer}) &&
          ip({"-n", hub, "link", "set", "lo", "up"}) && ip({"-n", printer, "link", "set", "lo", "up"}) &&
          ip({"-n", hub, "addr", "add", "10.0.0.2/24", "dev", hub_link}) &&
          ip({"-n", printer, "addr", "add", "10.0.0.3/24", "dev", printer_link}) &&
          ip({"-n", hub, "link", "set", hub_link, "up"}) && ip({"-n", printer, "link", "set", printer_link, "up"}) &&
          ip({"-n", hub, "route", "add", "224.0.0.0/4", "dev", hub_link}) &&
          ip({"-n", printer, "route", "add", "224.0.0.0/4", "dev", printer_link});
  }
  ~Namespaces() {
    // Return values are ignored, so a namespace that was never created does not make teardown
    // fail.
    ip({"netns", "del", printer});
    ip({"netns", "del", hub});
  }
  bool ok() const { return ok_; }

  std::string hub;
  std::string printer;

 private:
  bool ok_ = false;
};

// Runs f on a thread that has entered the namespace; sockets it opens stay there.
void in_namespace(const std::string& name, const std::function<void()>& f) {
  std::exception_ptr error;
  // setns changes only the calling thread, so a new thread enters the namespace and the test
  // thread stays where it was. Any exception, from entering or from f, is carried back and
  // rethrown on the caller.
  std::thread([&] {
    try {
      const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
      // Once entered, the namespace stays in force for this thread without the descriptor.
      close(fd);
      f();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
}

// A UDP socket on port 2021 of the namespace it is made in, with or without address reuse.
class PortHolder {
 public:
  // Binds the wildcard address, since sin_addr is left at zero. Without reuse the port is held
  // exclusively; with it, the test below expects the listener to bind alongside it.
  explicit PortHolder(bool reuse) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int yes = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2021);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  }
  ~PortHolder() { close(fd_); }

 private:
  int fd_;
};

const std::string kNotify =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nServer: UPnP/1.0\r\n"
    "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00A391800001\r\nDevModel.bambu.com: C12\r\n"
    "DevName.bambu.com: Workshop\r\nDevConnect.bambu.com: lan\r\nDevBind.bambu.com: free\r\n"
    "DevVersion.bambu.com: 01.07.00.00\r\n\r\n";

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<List> lists;

  // Every call to the callback appends one list and wakes waiters, so the n-th list is the n-th
  // report.
  static PresenceCallback callback(const std::shared_ptr<Seen>& self) {
    return [self](List list) {
      std::lock_guard lock(self->mutex);
      self->lists.push_back(std::move(list));
      self->changed.notify_all();
    };
  }
  std::optional<List> wait_for(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    // n counts from 1; gives nullopt when fewer than n lists arrive within the limit.
    if (!changed.wait_for(lock, limit, [&] { return lists.size() >= n; })) return std::nullopt;
    return lists[n - 1];
  }
};

class SsdpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before any namespace is made, so TearDown finds no discovery to stop.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    namespaces = std::make_unique<Namespaces>();
    if (!namespaces->ok()) GTEST_SKIP() << "cannot create network namespaces here";
    // A short receive timeout presumably lets the listener notice a stop request quickly; the
    // clock is shared with the test so it can be advanced.
    settings.receive_timeout = 20ms;
    settings.clock = clock;
    discovery = std::make_unique<SsdpDiscovery>(settings);
  }
  void TearDown() override {
    if (discovery) {
      discovery_stop(*discovery);
      EXPECT_TRUE(discovery_wait_stopped(*discovery, 10s));
    }
  }
  void start_in_hub() {
    // The listener's socket is created while the helper thread is inside the hub namespace, so it
    // stays there after the thread ends.
    in_namespace(namespaces->hub, [&] { ssdp_listener_start(*discovery, Seen::callback(seen)); });
  }
  // Multicasts the announcement from the printer's namespace until the listener has reported
  // `count` lists (a datagram may go before the membership is in place).
  std::optional<List> announce_until(std::size_t count) {
    // Up to 50 rounds of one send and a 1 s wait, about 50 s at most.
    for (int attempt = 0; attempt < 50; ++attempt) {
      in_namespace(namespaces->printer, [] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr from{};
        inet_pton(AF_INET, "10.0.0.3", &from);
        // Sends the multicast out of the printer's veth end, addressed to 10.0.0.3.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2021);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        sendto(fd, kNotify.data(), kNotify.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
      });
      if (auto list = seen->wait_for(count, 1s)) return list;
    }
    return std::nullopt;
  }

  std::unique_ptr<Namespaces> namespaces;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  DiscoverySettings settings;
  std::unique_ptr<SsdpDiscovery> discovery;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(SsdpNetns, AMulticastAnnouncementAppearsThenGoesOfflineThenGone) {
  base::log::Capture capture;
  start_in_hub();
  ASSERT_EQ(discovery_snapshot(*discovery).error, std::nullopt);
  EXPECT_FALSE(capture.contains("SSDP")) << "bound and joined on the default interface";

  const auto online = announce_until(1);
  ASSERT_TRUE(online.has_value()) << "no announcement arrived";
  const List expected{{.serial = "01P00A391800001", .model_code = "C12", .model_name = "P1S",
                       .device_name = "Workshop", .host = "10.0.0.3", .firmware = "01.07.00.00",
                       .mode = ConnectMode::Lan, .bound = false, .online = true,
                       .last_seen_ms = online->front().last_seen_ms}};
  EXPECT_EQ(*online, expected);
  // last_seen_ms is the manual clock's wall time in milliseconds, since the clock has not moved
  // yet.
  EXPECT_EQ(online->front().last_seen_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           clock->wall().time_since_epoch())
                                           .count()));
  EXPECT_EQ(discovery_snapshot(*discovery).devices, expected);

  // After 36 s without announcements the printer is listed but offline; after a further day it is
  // removed.
  clock->advance(36s);
  const auto offline = seen->wait_for(2);
  ASSERT_TRUE(offline.has_value());
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_FALSE(offline->front().online);

  clock->advance(24h);
  const auto gone = seen->wait_for(3);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(discovery_snapshot(*discovery).devices.empty());
}

TEST_F(SsdpNetns, AHeldPortIsABindFailure) {
  base::log::Capture capture;
  std::unique_ptr<PortHolder> holder;
  // The port is taken inside the hub namespace, where the listener will try to bind.
  in_namespace(namespaces->hub, [&] { holder = std::make_unique<PortHolder>(false); });
  start_in_hub();
  const DiscoverySnapshot snapshot = discovery_snapshot(*discovery);
  // A failed start leaves the listener reporting the error with no devices, and the reason is
  // logged.
  EXPECT_EQ(snapshot.error, "bind_failed");
  EXPECT_TRUE(snapshot.devices.empty());
  EXPECT_TRUE(capture.contains("Не удалось открыть слушатель SSDP Bambu: Address already in use"));
}

TEST_F(SsdpNetns, APortSharedWithAddressReuseStillListens) {
  std::unique_ptr<PortHolder> holder;
  in_namespace(namespaces->hub, [&] { holder = std::make_unique<PortHolder>(true); });
  start_in_hub();
  EXPECT_EQ(discovery_snapshot(*discovery).error, std::nullopt);
  // Address reuse on both sides leaves the listener able to receive announcements.
  ASSERT_TRUE(announce_until(1).has_value());
}

}  // namespace
}  // namespace korvane::bambu
