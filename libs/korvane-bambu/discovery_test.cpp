#include "korvane-bambu/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace korvane::bambu {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using List = std::vector<DiscoveredPrinter>;

// Sets only the serial, model code and host; every other field stays at its default, so a test can
// vary one field at a time.
SsdpAnnouncement announcement(std::string serial, Ipv4Address host = {{192, 168, 1, 7}}) {
  SsdpAnnouncement a;
  a.serial = std::move(serial);
  a.model_code = "C12";
  a.host = host;
  return a;
}

std::vector<std::string> serials(const List& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.serial);
  return out;
}

// The table side of the receive loop, driven by hand.
class Turns : public ::testing::Test {
 protected:
  // last_sweep is passed by reference, so sweeps carry over from one call to the next, as they do
  // in the receive loop.
  std::optional<List> turn(std::optional<SsdpAnnouncement> a = std::nullopt) {
    return discovery_turn(table, settings, std::move(a), now, wall, last_sweep);
  }
  // Both clocks move together, so last_seen_ms can be checked exactly against wall_ms().
  void advance(steady_clock::duration by) {
    now += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  std::uint64_t wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
  }

  DiscoveryTable table;
  DiscoverySettings settings;
  steady_clock::time_point now = steady_clock::time_point() + 1000h;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point() + std::chrono::milliseconds(1'700'000'000'123);
  // Starting last_sweep at `now` puts the first time-driven sweep one sweep_interval (5 s by
  // default) after the start.
  steady_clock::time_point last_sweep = now;
};

TEST_F(Turns, ANewPrinterIsListedOnlineWithItsModelName) {
  SsdpAnnouncement a = announcement("01P00A391800001");
  a.device_name = "P1S";
  a.mode = ConnectMode::Lan;
  a.bound = false;
  const auto list = turn(a);
  ASSERT_TRUE(list.has_value());
  // The model name P1S is what model_name_for_code gives for the code C12; firmware was never set,
  // so it stays empty.
  const List expected{{.serial = "01P00A391800001", .model_code = "C12", .model_name = "P1S", .device_name = "P1S",
                       .host = "192.168.1.7", .firmware = std::nullopt, .mode = ConnectMode::Lan, .bound = false,
                       .online = true, .last_seen_ms = wall_ms()}};
  EXPECT_EQ(*list, expected);
}

// Changes each field that same_fields compares, one at a time. Each change is reported once, and
// so is the return to the plain announcement.
TEST_F(Turns, OnlyVisibleChangesAreReported) {
  ASSERT_TRUE(turn(announcement("01P00A391800001")));
  advance(1s);
  EXPECT_FALSE(turn(announcement("01P00A391800001"))) << "same fields, still online";
  const auto variants = std::vector<std::function<void(SsdpAnnouncement&)>>{
      [](auto& a) { a.host = {{192, 168, 1, 8}}; }, [](auto& a) { a.model_code = "N1"; },
      [](auto& a) { a.device_name = "name"; },      [](auto& a) { a.firmware = "01.00"; },
      [](auto& a) { a.mode = ConnectMode::Cloud; }, [](auto& a) { a.bound = true; },
  };
  for (const auto& change : variants) {
    SsdpAnnouncement a = announcement("01P00A391800001");
    change(a);
    advance(1s);
    const auto list = turn(a);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().last_seen_ms, wall_ms());
    advance(1s);
    EXPECT_FALSE(turn(a)) << "the change is reported once";
    advance(1s);
    ASSERT_TRUE(turn(announcement("01P00A391800001"))) << "and so is the way back";
  }
}

// The first repeat comes 35 s after the announcement, an age equal to online_age, so it is no
// change and it refreshes last_seen. The second comes 35.001 s after that repeat; the age now
// exceeds online_age, so it is reported even though no sweep ran in between.
TEST_F(Turns, ARepeatAfterTheOnlineAgeCountsAsAChangeEvenBeforeASweep) {
  settings.sweep_interval = 1000s;  // no sweep marks it offline in between
  ASSERT_TRUE(turn(announcement("01P00A391800001")));
  advance(35s);
  EXPECT_FALSE(turn(announcement("01P00A391800001")));
  advance(35s + 1ms);
  const auto list = turn(announcement("01P00A391800001"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->front().online);
}

// Timeline: a sweep at 33 s finds the printer still online. At 36 s only 3 s have passed since
// that sweep, so nothing runs. At 38 s the sweep runs and marks it offline. The next sweep at 43 s
// sees no flip.
TEST_F(Turns, SilenceTurnsOfflineAtTheNextSweepThenGone) {
  ASSERT_TRUE(turn(announcement("01P00A391800001")));
  advance(33s);
  EXPECT_FALSE(turn()) << "a sweep while still online changes nothing";
  advance(3s);  // 36 s silent, but the last sweep was 3 s ago
  EXPECT_FALSE(turn());
  advance(2s);
  auto list = turn();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->front().online);
  advance(5s);
  EXPECT_FALSE(turn()) << "offline is reported once";

  advance(1s);
  list = turn(announcement("01P00A391800001"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->front().online);

  // 86400 s after the re-announcement, the age equals gone_age exactly. The entry is kept, but the
  // sweep still reports it going offline.
  advance(86400s);
  EXPECT_FALSE(turn()->front().online);
  EXPECT_EQ(table.entries.size(), 1u) << "exactly 24 h is not gone yet";
  // One millisecond past gone_age plus a full sweep_interval lets the next turn sweep and erase
  // the entry.
  advance(1ms);
  advance(5s);
  list = turn();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(table.entries.empty());
}

// The serials arrive out of order. Comparison is bytewise, so "0309…" sorts before "0391…" because
// '0' < '9' at their fourth character.
TEST_F(Turns, ListsAreSortedBySerial) {
  for (const char* serial : {"03919A3A2600034", "00M09A350100123", "0309DA3A2600034", "01S00C123456789"})
    ASSERT_TRUE(turn(announcement(serial)));
  const auto list = turn(announcement("01P00A391800001"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(serials(*list), (std::vector<std::string>{"00M09A350100123", "01P00A391800001", "01S00C123456789",
                                                      "0309DA3A2600034", "03919A3A2600034"}));
}

TEST_F(Turns, AFullTableDropsNewSerialsAndWarnsOnce) {
  base::log::Capture capture;
  // The zero padding keeps byte order equal to numeric order, so SERIAL0007 sits at index 7 of the
  // list.
  const auto name = [](int i) { return fmt::format("SERIAL{:04}", i); };
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(turn(announcement(name(i))));
  // No time passes, so no sweep is due, and the dropped serials give no list.
  EXPECT_FALSE(turn(announcement(name(256))));
  EXPECT_FALSE(turn(announcement(name(257))));
  EXPECT_EQ(table.entries.size(), 256u);
  const auto warnings = [&] {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const base::log::Line& l) {
      return l.text == "Достигнут предел в 256 обнаруженных принтеров Bambu" && l.level == base::log::Level::Warn &&
             l.target == "korvane_bambu::bambu::discovery";
    });
  };
  EXPECT_EQ(warnings(), 1);

  const auto list = turn(announcement(name(7), {{10, 0, 0, 9}}));
  ASSERT_TRUE(list.has_value()) << "a known serial is still updated";
  EXPECT_EQ(list->at(7).host, "10.0.0.9");

  // Once the sweep removed printers, the next overflow warns again.
  advance(86401s);
  // 86401 s exceeds gone_age for all 256 entries. The sweep empties the table, returns an empty
  // list and clears limit_warned.
  ASSERT_TRUE(turn());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(turn(announcement(name(1000 + i))));
  EXPECT_FALSE(turn(announcement(name(256))));
  EXPECT_EQ(warnings(), 2);
}

// Pins the defaults, so a change to any timing or address shows up as a failure here.
TEST(DiscoverySettings, DefaultTimings) {
  const DiscoverySettings s;
  EXPECT_EQ(s.port, 2021);
  EXPECT_EQ(s.bind_address, "0.0.0.0");
  EXPECT_EQ(s.group, "239.255.255.250");
  EXPECT_EQ(s.group_interface, "0.0.0.0");
  EXPECT_EQ(s.receive_timeout, 1s);
  EXPECT_EQ(s.error_pause, 1s);
  EXPECT_EQ(s.sweep_interval, 5s);
  EXPECT_EQ(s.online_age, 35s);
  EXPECT_EQ(s.gone_age, 24h);
  EXPECT_EQ(s.retry_after, 10s);
  EXPECT_EQ(&*s.clock, &base::system_clock());
}

// --- The listener on a loopback socket ---------------------------------------------------------

int udp_socket() {
  // Throws instead of returning an error, so a failing socket makes HeldPort's constructor, and
  // port_is_free, fail.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound to 127.0.0.1 without address reuse, so nobody else can bind its port.
class HeldPort {
 public:
  HeldPort(std::uint16_t port = 0) : fd_(udp_socket()) {
    sockaddr_in a = loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t size = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The probe socket closes at the end of the expression, leaving the port unbound for the listener.
std::uint16_t free_port() { return HeldPort().port(); }

// The probe sets no SO_REUSEADDR, so its bind fails while the listener's socket still holds the
// port.
bool port_is_free(std::uint16_t port) {
  try {
    HeldPort probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void send_to(std::uint16_t port, const std::string& datagram) {
  const int fd = udp_socket();
  const sockaddr_in to = loopback(port);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  close(fd);
}

// Loopback is no private address, so these announce a private one as their location.
std::string notify(const std::string& serial, const std::string& location = "192.168.1.42") {
  return "NOTIFY * HTTP/1.1\r\nLocation: " + location + "\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: " +
         serial + "\r\nDevModel.bambu.com: C12\r\n\r\n";
}

// What the presence callback saw, shared with the listener thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<List> lists;
  std::vector<std::string> thread_names;

  // The closure holds a shared_ptr to Seen, so Seen outlives any call from the listener thread. It
  // also records the calling thread's name.
  PresenceCallback callback(const std::shared_ptr<Seen>& self) {
    return [self](List list) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(self->mutex);
      self->lists.push_back(std::move(list));
      self->thread_names.emplace_back(name);
      self->changed.notify_all();
    };
  }
  // Waits (generously) for the n-th list.
  std::optional<List> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return lists.size() >= n; })) return std::nullopt;
    return lists[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lists.size();
  }
};

class Listener : public ::testing::Test {
 protected:
  // The ManualClock is shared through settings, so the thread sees time only when a test advances
  // it; the 20 ms time-out makes the thread re-read that clock and the stop flag often.
  Listener() {
    settings.bind_address = "127.0.0.1";
    settings.port = free_port();
    settings.group_interface = "127.0.0.1";  // the group membership stays on loopback
    settings.receive_timeout = 20ms;
    settings.error_pause = 20ms;
    settings.clock = clock;
  }
  ~Listener() override {
    if (discovery) {
      discovery_stop(*discovery);
      EXPECT_TRUE(discovery_wait_stopped(*discovery, 10s));
    }
  }
  // The handle is created once per test; later calls reuse it, which is how the no-op and retry
  // paths are exercised.
  SsdpDiscovery& start() {
    if (!discovery) discovery = std::make_unique<SsdpDiscovery>(settings);
    ssdp_listener_start(*discovery, seen->callback(seen));
    return *discovery;
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  DiscoverySettings settings;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<SsdpDiscovery> discovery;
};

TEST_F(Listener, ADatagramReachesThePresenceCallbackOnTheListenerThread) {
  base::log::Capture capture;
  SsdpDiscovery& d = start();
  EXPECT_FALSE(capture.contains("SSDP")) << "no warning on a good start";
  // The serial is sent in lower case, and the list is expected to carry it in upper case.
  send_to(settings.port, notify("01p00a391800001"));
  const auto list = seen->wait_for(1);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().serial, "01P00A391800001");
  EXPECT_EQ(list->front().host, "192.168.1.42");
  EXPECT_TRUE(list->front().online);
  EXPECT_EQ(seen->thread_names.front(), "bambu-ssdp");

  const DiscoverySnapshot snapshot = discovery_snapshot(d);
  EXPECT_EQ(snapshot.devices, *list);
  EXPECT_EQ(snapshot.error, std::nullopt);

  // The same again changes nothing; the next visible change is the second list.
  send_to(settings.port, notify("01P00A391800001"));
  // A response line is not a NOTIFY, so it yields no announcement and no list, and the host change
  // becomes list number 2.
  send_to(settings.port, "HTTP/1.1 200 OK\r\n\r\n");
  send_to(settings.port, notify("01P00A391800001", "192.168.1.43"));
  const auto moved = seen->wait_for(2);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->front().host, "192.168.1.43");

  // Time alone drives the sweep: offline after the online age, gone after a day.
  clock->advance(36s);
  const auto offline = seen->wait_for(3);
  ASSERT_TRUE(offline.has_value());
  EXPECT_FALSE(offline->front().online);
  EXPECT_FALSE(discovery_snapshot(d).devices.front().online);
  // The printer's age becomes 86436 s, which exceeds gone_age, so the next sweep removes it and
  // reports an empty list.
  clock->advance(86400s);
  const auto gone = seen->wait_for(4);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(discovery_snapshot(d).devices.empty());
}

TEST_F(Listener, ASnapshotBeforeAnyStartIsEmptyWithoutError) {
  SsdpDiscovery d(settings);
  const DiscoverySnapshot snapshot = discovery_snapshot(d);
  EXPECT_TRUE(snapshot.devices.empty());
  EXPECT_EQ(snapshot.error, std::nullopt);
  EXPECT_TRUE(port_is_free(settings.port)) << "nothing is opened before a start";
}

TEST_F(Listener, ABindFailureIsMarkedAndRetriedOnlyAfterTenSeconds) {
  base::log::Capture capture;
  // The holder binds without SO_REUSEADDR, so the listener's bind fails with EADDRINUSE even
  // though it sets SO_REUSEADDR itself.
  auto holder = std::make_unique<HeldPort>(settings.port);
  SsdpDiscovery& d = start();
  EXPECT_EQ(discovery_snapshot(d).error, "bind_failed");
  EXPECT_TRUE(capture.contains("Не удалось открыть слушатель SSDP Bambu: Address already in use"));

  holder.reset();
  clock->advance(5s);
  start();
  EXPECT_EQ(discovery_snapshot(d).error, "bind_failed") << "5 s later no new attempt is made";
  EXPECT_TRUE(port_is_free(settings.port));
  // 5 s plus 4999 ms is still short of retry_after, so this start is skipped; 1 ms more reaches it
  // exactly, and the next start tries again.
  clock->advance(4999ms);
  start();
  EXPECT_EQ(discovery_snapshot(d).error, "bind_failed");

  clock->advance(1ms);
  start();
  EXPECT_EQ(discovery_snapshot(d).error, std::nullopt);
  EXPECT_FALSE(port_is_free(settings.port));
  send_to(settings.port, notify("01P00A391800001"));
  ASSERT_TRUE(seen->wait_for(1).has_value());
}

TEST_F(Listener, AFailedGroupJoinOnlyWarns) {
  base::log::Capture capture;
  // IP_ADD_MEMBERSHIP rejects an address that is not multicast; the listener must still start and
  // receive unicast datagrams.
  settings.group = "10.1.2.3";  // no multicast group
  SsdpDiscovery& d = start();
  EXPECT_TRUE(capture.contains("Не удалось вступить в группу SSDP Bambu: "));
  EXPECT_EQ(discovery_snapshot(d).error, std::nullopt);
  send_to(settings.port, notify("01P00A391800001"));
  ASSERT_TRUE(seen->wait_for(1).has_value());
}

TEST_F(Listener, StopEndsTheThreadAndAStoppedListenerStaysStopped) {
  SsdpDiscovery& d = start();
  start();  // running: a second start does nothing
  EXPECT_FALSE(port_is_free(settings.port));
  discovery_stop(d);
  ASSERT_TRUE(discovery_wait_stopped(d, 10s));
  EXPECT_TRUE(port_is_free(settings.port)) << "the thread closed its socket";
  // started_ stays true after a stop, so this start returns before opening anything.
  start();
  EXPECT_TRUE(port_is_free(settings.port)) << "never restarted";
  EXPECT_EQ(discovery_snapshot(d).error, std::nullopt);
}

TEST_F(Listener, ConcurrentSnapshotsSeeSortedLists) {
  SsdpDiscovery& d = start();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  const auto reader = [&] {
    while (!done.load()) {
      const auto list = discovery_snapshot(d).devices;
      const bool sorted = std::is_sorted(list.begin(), list.end(),
                                         [](const auto& a, const auto& b) { return a.serial < b.serial; });
      const bool unique = std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) {
                            return a.serial == b.serial;
                          }) == list.end();
      if (!sorted || !unique) ++bad;
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  // 7919 shares no factor with 40, so (i*7919)%40 visits each of 0 to 39 exactly once, and every
  // send is a new serial that produces list i+1.
  for (int i = 0; i < 40; ++i) {
    send_to(settings.port, notify(fmt::format("PRINTER{:04}", (i * 7919) % 40)));
    ASSERT_TRUE(seen->wait_for(static_cast<std::size_t>(i + 1)).has_value());
    // The advances total at most 24 s, below online_age, so the interleaved sweeps flip nothing.
    // No extra lists appear, and the count of lists stays equal to the count of sends.
    if (i % 10 == 9) clock->advance(6s);  // sweeps interleave
  }
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(discovery_snapshot(d).devices.size(), 40u);
}

}  // namespace
}  // namespace korvane::bambu
