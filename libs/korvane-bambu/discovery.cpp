/*
 * Runs the SSDP listener and keeps its table of printers. open_socket prepares a UDP socket bound
 * to the configured address and port, joined to the multicast group when it can be, and
 * ssdp_listener_start hands that socket to a detached thread. The thread's loop parses each
 * datagram into an announcement and passes it, or an empty turn after a time-out, to
 * discovery_turn. discovery_turn updates the serial-keyed table under its mutex, sweeps offline
 * and gone entries, and returns a full list only on a visible change; the loop hands that list to
 * the presence callback. Settings, table, stop flag and a live-thread counter sit in Shared, which
 * the handle and the thread both hold; the table lock is always taken before the handle's guard
 * lock.
 */
#include "korvane-bambu/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/log.h"
#include "korvane-bambu/models.h"

namespace korvane::bambu {

namespace log = base::log;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "korvane_bambu::bambu::discovery";
constexpr std::size_t kReceiveBuffer = kMaxSsdpDatagram + 1;  // one more byte tells a longer one

std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Clamps times before the epoch to 0, so the unsigned field never wraps around.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point wall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Needs the table's lock.
std::vector<DiscoveredPrinter> build_list(const DiscoveryTable& table, const DiscoverySettings& settings,
                                          steady_clock::time_point now) {
  // Each entry's age is judged against `now` here, not through the stored online flag. A snapshot
  // between sweeps therefore already shows the current state. With the defaults, an entry last
  // seen 40 s ago is listed offline, and one older than 24 h is left out even before a sweep
  // erases it.
  std::vector<DiscoveredPrinter> list;
  list.reserve(table.entries.size());
  for (const auto& [serial, entry] : table.entries) {
    const auto age = now - entry.last_seen;
    if (age > settings.gone_age) continue;
    const SsdpAnnouncement& a = entry.announcement;
    list.push_back(DiscoveredPrinter{
        .serial = a.serial,
        .model_code = a.model_code,
        .model_name = std::string(model_name_for_code(a.model_code)),
        .device_name = a.device_name,
        .host = a.host.text(),
        .firmware = a.firmware,
        .mode = a.mode,
        .bound = a.bound,
        .online = age <= settings.online_age,
        .last_seen_ms = entry.last_seen_ms,
    });
  }
  return list;  // the map keeps serials in ascending byte order
}

// The serial is the map key and last_seen is bookkeeping, so neither is compared; only fields that
// show in the list count as a change.
bool same_fields(const SsdpAnnouncement& a, const SsdpAnnouncement& b) {
  return a.model_code == b.model_code && a.device_name == b.device_name && a.host == b.host &&
         a.firmware == b.firmware && a.mode == b.mode && a.bound == b.bound;
}

}  // namespace

// Held by shared_ptr in both the handle and the thread's lambda, so the settings and table stay
// alive for as long as either side runs. `threads` counts listener threads that were started and
// have not yet ended.
struct SsdpDiscovery::Shared {
  explicit Shared(DiscoverySettings s) : settings(std::move(s)) {}

  const DiscoverySettings settings;
  DiscoveryTable table;
  std::atomic<bool> stop{false};

  std::mutex threads_mutex;
  std::condition_variable threads_ended;
  int threads = 0;
};

std::optional<std::vector<DiscoveredPrinter>> discovery_turn(
    DiscoveryTable& table, const DiscoverySettings& settings,
    std::optional<SsdpAnnouncement> announcement, steady_clock::time_point now,
    std::chrono::system_clock::time_point wall, steady_clock::time_point& last_sweep) {
  std::unique_lock lock(table.mutex);
  bool changed = false;
  if (announcement) {
    auto it = table.entries.find(announcement->serial);
    if (it != table.entries.end()) {
      const DiscoveryTable::Entry& stored = it->second;
      // A repeat counts as a change when a field differs, when a sweep already marked the entry
      // offline, or when it is older than online_age but no sweep has marked it yet. With
      // online_age 35 s, a repeat 35 s after the last one is no change, while one 35.001 s after
      // it is.
      changed = !same_fields(stored.announcement, *announcement) || !stored.online ||
                now - stored.last_seen > settings.online_age;
    } else if (table.entries.size() < kMaxDiscovered) {
      std::string serial = announcement->serial;
      it = table.entries.emplace(std::move(serial), DiscoveryTable::Entry{}).first;
      changed = true;
    } else {
      // limit_warned keeps a full table from logging on every dropped datagram; only a sweep that
      // removes entries clears it.
      if (!table.limit_warned) {
        log::warn(kTarget, "Достигнут предел в {} обнаруженных принтеров Bambu", kMaxDiscovered);
        table.limit_warned = true;
      }
      // Marking the end drops the announcement, and `changed` stays false, so a full table alone
      // triggers no list.
      it = table.entries.end();
    }
    if (it != table.entries.end()) {
      // The entry is refreshed even when nothing changed, so a printer that keeps announcing never
      // ages into offline.
      it->second.announcement = std::move(*announcement);
      it->second.last_seen = now;
      it->second.last_seen_ms = millis_since_epoch(wall);
      it->second.online = true;
    }
  }

  // Without a change, the sweep runs at most once per sweep_interval. With 5 s, turns 3 s after
  // the last sweep return here, and the first turn 5 s after it sweeps.
  if (!changed && now - last_sweep < settings.sweep_interval) return std::nullopt;

  const std::size_t before = table.entries.size();
  // The comparison is strictly greater, so an entry whose age equals gone_age exactly is kept for
  // one more sweep.
  std::erase_if(table.entries, [&](const auto& item) { return now - item.second.last_seen > settings.gone_age; });
  const bool removed = table.entries.size() != before;
  // Freed room means the next overflow deserves a new warning.
  if (removed) table.limit_warned = false;
  bool flipped = false;
  // Recomputes every flag against `now`; `flipped` records whether any printer crossed online_age
  // in either direction since the last sweep.
  for (auto& [serial, entry] : table.entries) {
    const bool online = now - entry.last_seen <= settings.online_age;
    if (online != entry.online) flipped = true;
    entry.online = online;
  }
  // A sweep forced by a change also restarts the interval.
  last_sweep = now;
  if (!changed && !removed && !flipped) return std::nullopt;
  // The list is built under the same lock as the update, so it matches the table exactly; the lock
  // is released on return, before the caller runs the callback.
  return build_list(table, settings, now);
}

namespace {

// The body of thread `bambu-ssdp`. Owns the socket and closes it on the way out.
void ssdp_receive_loop(int fd, std::shared_ptr<SsdpDiscovery::Shared> shared, PresenceCallback presence) {
  // The name fits the 15-character limit of Linux thread names, and tests read it back from inside
  // the callback.
  pthread_setname_np(pthread_self(), "bambu-ssdp");
  const DiscoverySettings& settings = shared->settings;
  const base::Clock& clock = *settings.clock;
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  auto last_sweep = clock.now();
  bool receive_error_logged = false;

  // The stop flag is read once per turn. A stop therefore takes effect within about one
  // receive_timeout, or one error_pause after a failing receive.
  while (!shared->stop.load()) {
    std::optional<SsdpAnnouncement> announcement;
    sockaddr_in source{};
    socklen_t source_size = sizeof source;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                               &source_size);
    if (n >= 0) {
      receive_error_logged = false;
      if (source.sin_family == AF_INET) {
        Ipv4Address from;
        const std::uint32_t address = ntohl(source.sin_addr.s_addr);
        from.octets = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                       static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
        announcement = ssdp_parse_notify(std::span(buffer.data(), static_cast<std::size_t>(n)), from);
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EMSGSIZE) {
      receive_error_logged = false;
    } else {
      // Only the first error of a run is logged; the pause keeps a persistently failing socket
      // from spinning the thread.
      if (!receive_error_logged) log::warn(kTarget, "Ошибка приёма SSDP Bambu: {}", os_error_text(errno));
      std::this_thread::sleep_for(settings.error_pause);
      receive_error_logged = true;
    }

    // discovery_turn runs on every turn, including time-outs, so the passing of time alone can
    // mark printers offline and gone.
    auto list = discovery_turn(shared->table, settings, std::move(announcement), clock.now(), clock.wall(),
                               last_sweep);
    if (list) {
      try {
        // The callback receives the list with no lock held, so it may call discovery_snapshot
        // without deadlocking.
        presence(std::move(*list));
      } catch (...) {
        // The owner's callback must not end discovery.
      }
    }
  }
  // The socket belongs to this thread. Closing it before returning means the port is free once
  // ThreadCount signals the end.
  close(fd);
}

// Lives as a local in the thread's lambda, so its destructor runs after ssdp_receive_loop returned
// and closed the socket, or after it threw. It then wakes discovery_wait_stopped.
struct ThreadCount {
  std::shared_ptr<SsdpDiscovery::Shared> shared;
  ~ThreadCount() {
    std::lock_guard lock(shared->threads_mutex);
    --shared->threads;
    shared->threads_ended.notify_all();
  }
};

// The socket, bound, in the group when it can be and with its read time-out; or the failure's text.
std::optional<int> open_socket(const DiscoverySettings& settings, std::string& failure) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = os_error_text(errno);
    return std::nullopt;
  }
  // Every failure after socket() goes through here, so the descriptor is closed on each error
  // path.
  const auto fail = [&](int code) {
    failure = os_error_text(code);
    close(fd);
    return std::nullopt;
  };
  const int yes = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail(errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(settings.port);
  // An unparsable bind address is reported as EINVAL, because inet_pton does not set errno when it
  // returns 0.
  if (inet_pton(AF_INET, settings.bind_address.c_str(), &local.sin_addr) != 1) return fail(EINVAL);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(errno);

  ip_mreq membership{};
  int join_error = 0;
  if (inet_pton(AF_INET, settings.group.c_str(), &membership.imr_multiaddr) != 1 ||
      inet_pton(AF_INET, settings.group_interface.c_str(), &membership.imr_interface) != 1) {
    join_error = EINVAL;
  } else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    join_error = errno;
  }
  // A failed join only warns; the socket still receives datagrams sent straight to its port.
  if (join_error != 0) log::warn(kTarget, "Не удалось вступить в группу SSDP Bambu: {}", os_error_text(join_error));

  // Splits the duration into timeval fields. For example, 1500 ms becomes 1500000 µs, which gives
  // tv_sec 1 and tv_usec 500000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(settings.receive_timeout).count();
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(micros / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) timeout.tv_usec = 1;  // zero would mean never
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return fail(errno);
  return fd;
}

}  // namespace

SsdpDiscovery::SsdpDiscovery(DiscoverySettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

SsdpDiscovery::~SsdpDiscovery() = default;

void ssdp_listener_start(SsdpDiscovery& discovery, PresenceCallback presence) {
  const auto& shared = discovery.shared_;
  const base::Clock& clock = *shared->settings.clock;
  // The guard is held for the whole attempt, so two concurrent starts cannot both open sockets or
  // threads.
  std::lock_guard guard(discovery.guard_mutex_);
  // started_ is never cleared, so a second start, or any start after discovery_stop, returns here.
  if (discovery.started_) return;
  // With retry_after 10 s, a start 9.999 s after a failure returns at once, and one made exactly
  // 10 s after it tries again.
  if (discovery.last_failed_start_ && clock.now() - *discovery.last_failed_start_ < shared->settings.retry_after)
    return;

  std::string failure;
  const std::optional<int> fd = open_socket(shared->settings, failure);
  if (fd) {
    {
      std::lock_guard lock(shared->threads_mutex);
      // The count rises before the thread exists. Otherwise discovery_wait_stopped could see zero
      // while a thread is still being created.
      ++shared->threads;
    }
    try {
      // The lambda holds its own copy of `shared`, so the detached thread keeps the table and
      // settings alive on its own.
      std::thread([fd = *fd, shared, presence = std::move(presence)]() mutable {
        ThreadCount count{shared};
        ssdp_receive_loop(fd, std::move(shared), std::move(presence));
      }).detach();
      discovery.started_ = true;
      discovery.last_failed_start_.reset();
      return;
    } catch (const std::system_error& e) {
      failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard lock(shared->threads_mutex);
      --shared->threads;
    }
    close(*fd);
  }
  log::warn(kTarget, "Не удалось открыть слушатель SSDP Bambu: {}", failure);
  // Any failed attempt, whether in socket, bind, options or thread, shows as "bind_failed" until a
  // later start succeeds.
  discovery.last_failed_start_ = clock.now();
}

DiscoverySnapshot discovery_snapshot(SsdpDiscovery& discovery) {
  const auto& shared = discovery.shared_;
  DiscoverySnapshot out;
  // The table lock comes first and the guard lock second, the order the header requires.
  std::lock_guard table_lock(shared->table.mutex);
  out.devices = build_list(shared->table, shared->settings, shared->settings.clock->now());
  std::lock_guard guard(discovery.guard_mutex_);
  if (discovery.last_failed_start_) out.error = "bind_failed";
  return out;
}

// Only sets the flag; the thread notices it at its next turn.
void discovery_stop(SsdpDiscovery& discovery) { discovery.shared_->stop.store(true); }

bool discovery_wait_stopped(SsdpDiscovery& discovery, std::chrono::milliseconds timeout) {
  SsdpDiscovery::Shared& shared = *discovery.shared_;
  std::unique_lock lock(shared.threads_mutex);
  // The predicate is checked before waiting, so the call returns true at once when no thread was
  // ever started.
  return shared.threads_ended.wait_for(lock, timeout, [&] { return shared.threads == 0; });
}

}  // namespace korvane::bambu
