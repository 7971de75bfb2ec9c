#pragma once
// The SSDP listener: one real thread, `bambu-ssdp`, receives the printers' NOTIFY datagrams,
// keeps a table of at most 256 printers, decides online, offline and gone, and hands the whole
// list, sorted by serial, to a presence callback whenever it changed visibly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "korvane-bambu/ssdp.h"

namespace korvane::bambu {

inline constexpr std::size_t kMaxDiscovered = 256;

struct DiscoveredPrinter {
  std::string serial;
  std::string model_code;
  std::string model_name;
  std::optional<std::string> device_name;
  std::string host;  // dotted decimal
  std::optional<std::string> firmware;
  ConnectMode mode = ConnectMode::Unknown;
  std::optional<bool> bound;
  bool online = false;
  std::uint64_t last_seen_ms = 0;  // wall clock, milliseconds since 1970

  bool operator==(const DiscoveredPrinter&) const = default;
};

struct DiscoverySnapshot {
  std::vector<DiscoveredPrinter> devices;  // sorted by serial
  std::optional<std::string> error;        // "bind_failed" while the last start failed
};

// Called on the listener thread, after the table's lock is released.
using PresenceCallback = std::function<void(std::vector<DiscoveredPrinter>)>;

struct DiscoverySettings {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 2021;
  std::string group = "239.255.255.250";
  std::string group_interface = "0.0.0.0";  // the default interface
  std::chrono::milliseconds receive_timeout{1000};
  std::chrono::milliseconds error_pause{1000};
  std::chrono::milliseconds sweep_interval{5000};
  std::chrono::milliseconds online_age{35000};    // online while the last announcement is this young
  std::chrono::milliseconds gone_age{86400000};   // removed once it is older than this
  std::chrono::milliseconds retry_after{10000};   // a failed start is not retried sooner
  // Shared so that the detached listener thread can never outlive it.
  std::shared_ptr<const base::Clock> clock{std::shared_ptr<const base::Clock>(), &base::system_clock()};
};

// The printers seen, behind one lock. Filled by the listener thread only.
struct DiscoveryTable {
  struct Entry {
    SsdpAnnouncement announcement;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t last_seen_ms = 0;
    bool online = true;
  };

  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by serial; the map's order is the lists' order
  bool limit_warned = false;
};

// What the listener does with one received datagram (or time-out) at `now`: records the
// announcement, sweeps when it changed something or a sweep is due, and answers the list for the
// presence callback when the table changed visibly. Takes the table's lock.
std::optional<std::vector<DiscoveredPrinter>> discovery_turn(
    DiscoveryTable& table, const DiscoverySettings& settings,
    std::optional<SsdpAnnouncement> announcement, std::chrono::steady_clock::time_point now,
    std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point& last_sweep);

// The listener handle: created once by its owner and kept for the program's lifetime.
class SsdpDiscovery {
 public:
  explicit SsdpDiscovery(DiscoverySettings settings = {});
  ~SsdpDiscovery();
  SsdpDiscovery(const SsdpDiscovery&) = delete;
  SsdpDiscovery& operator=(const SsdpDiscovery&) = delete;

  struct Shared;

 private:
  friend void ssdp_listener_start(SsdpDiscovery&, PresenceCallback);
  friend DiscoverySnapshot discovery_snapshot(SsdpDiscovery&);
  friend void discovery_stop(SsdpDiscovery&);
  friend bool discovery_wait_stopped(SsdpDiscovery&, std::chrono::milliseconds);

  std::shared_ptr<Shared> shared_;  // table, stop flag and settings, shared with the thread
  // The start guard, under its own lock (taken after the table's, never before it).
  std::mutex guard_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_failed_start_;
  bool started_ = false;
};

// Opens the socket and starts the thread, unless it runs already or the last failed attempt is
// younger than `retry_after`. Failures are logged and show in the snapshot as "bind_failed".
void ssdp_listener_start(SsdpDiscovery& discovery, PresenceCallback presence);

// The current list and the open marker; from any thread, also before any start.
DiscoverySnapshot discovery_snapshot(SsdpDiscovery& discovery);

// The thread ends at its next turn; a stopped listener never starts again.
void discovery_stop(SsdpDiscovery& discovery);

// After discovery_stop: waits until the thread has closed its socket and ended (true), or the
// time-out passed (false). True at once when no thread ever ran.
bool discovery_wait_stopped(SsdpDiscovery& discovery, std::chrono::milliseconds timeout);

}  // namespace korvane::bambu
