#pragma once
// The one state of the HTTP printer hosts: the shared client, the slots per printer host and the
// registries of fetches and uploads keyed by the ids the front end chooses.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/url.h"
#include "context/deployment.h"
#include "printer_http/client.h"

namespace korvane::hub::printer_http {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct PrinterHttpSettings {
  ClientSettings client;
  std::size_t permits_per_host = 6;
  // A kept entry with no read in progress goes after more than this without use.
  std::chrono::nanoseconds idle_limit = 300s;
  // A cancelled placeholder goes after more than this.
  std::chrono::nanoseconds cancelled_life = 60s;
  std::chrono::nanoseconds stall_timeout = 60s;
  std::chrono::nanoseconds answer_timeout = 300s;
  std::chrono::nanoseconds progress_interval = 200ms;
  const base::Clock* clock = &base::system_clock();
};

// A reply whose body is still to be read; reads of one fetch take turns on `lock`.
struct SharedReply {
  SharedReply(asio::any_io_executor ex, Response r) : lock(std::move(ex)), response(std::move(r)) {}
  base::AsyncMutex lock;
  Response response;
};

struct UploadShared;

template <typename Kept>
class Registry;

// Held while a registered operation runs; removes its entry when dropped unless the entry was
// kept. Dropping it never cancels the token.
template <typename Kept>
class RegistrationGuard {
 public:
  RegistrationGuard(RegistrationGuard&& o) noexcept
      : registry_(std::exchange(o.registry_, nullptr)), id_(std::move(o.id_)), token_(std::move(o.token_)), serial_(o.serial_) {}
  RegistrationGuard& operator=(RegistrationGuard&&) = delete;
  ~RegistrationGuard() {
    if (registry_) registry_->drop(id_, serial_);
  }
  const std::string& id() const { return id_; }
  const base::CancelToken& token() const { return *token_; }

 private:
  friend class Registry<Kept>;
  RegistrationGuard(Registry<Kept>* r, std::string id, base::CancelToken token, std::uint64_t serial)
      : registry_(r), id_(std::move(id)), token_(std::move(token)), serial_(serial) {}
  Registry<Kept>* registry_;
  std::string id_;
  std::optional<base::CancelToken> token_;
  std::uint64_t serial_;
};

template <typename Kept>
struct Lookup {
  std::shared_ptr<Kept> kept;
  base::CancelToken token;
  std::uint64_t serial;
};

// Every operation holds the lock for one map operation only.
template <typename Kept>
class Registry {
 public:
  Registry(asio::any_io_executor ex, std::chrono::nanoseconds idle_limit, std::chrono::nanoseconds cancelled_life)
      : ex_(std::move(ex)), idle_limit_(idle_limit), cancelled_life_(cancelled_life) {}

  // Prunes first. "Request {id} is already in flight", or "Request aborted" for a cancelled
  // entry (which this removes).
  base::Result<RegistrationGuard<Kept>> register_id(const std::string& id, TimePoint now) {
    std::lock_guard lock(mutex_);
    prune_locked(now);
    if (auto it = entries_.find(id); it != entries_.end()) {
      if (it->second.token.cancelled()) {
        entries_.erase(it);
        return base::err("Request aborted");
      }
      return base::err("Request " + id + " is already in flight");
    }
    base::CancelToken token(ex_);
    const std::uint64_t serial = ++serial_;
    entries_.emplace(id, Entry{nullptr, token, now, serial});
    return RegistrationGuard<Kept>(this, id, token, serial);
  }

  // Keeps the object in the guard's entry; "Request aborted" (dropping the object) when that
  // entry was cancelled or removed meanwhile.
  base::Status keep(RegistrationGuard<Kept> guard, std::shared_ptr<Kept> kept, TimePoint now) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(guard.id_);
      if (it != entries_.end() && it->second.serial == guard.serial_ && !it->second.token.cancelled()) {
        it->second.kept = std::move(kept);
        it->second.touched = now;
        guard.registry_ = nullptr;  // kept
        return {};
      }
    }
    kept.reset();
    return base::err("Request aborted");
  }

  // The kept object (a new reference) and the token; nothing for an unknown id, an entry still
  // in flight or a cancelled placeholder.
  std::optional<Lookup<Kept>> lookup(const std::string& id, TimePoint now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.kept) return std::nullopt;
    it->second.touched = now;
    return Lookup<Kept>{it->second.kept, it->second.token, it->second.serial};
  }

  // Removes the entry (when `serial` is given, only that very entry). Its token is not cancelled.
  void remove(const std::string& id, std::optional<std::uint64_t> serial = std::nullopt) {
    std::shared_ptr<Kept> dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || (serial && it->second.serial != *serial)) return;
    dropped = std::move(it->second.kept);
    entries_.erase(it);
  }

  // Removes and cancels the entry, or leaves a cancelled placeholder for an id without one.
  void cancel(const std::string& id, TimePoint now) {
    std::optional<base::CancelToken> cancelled;
    std::shared_ptr<Kept> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        cancelled = it->second.token;
        dropped = std::move(it->second.kept);
        entries_.erase(it);
      } else {
        base::CancelToken token(ex_);
        token.cancel();
        entries_.emplace(id, Entry{nullptr, token, now, ++serial_});
      }
    }
    if (cancelled) cancelled->cancel();
  }

  void prune(TimePoint now) {
    std::lock_guard lock(mutex_);
    prune_locked(now);
  }

  // For tests and diagnostics.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return entries_.count(id) != 0;
  }

 private:
  friend class RegistrationGuard<Kept>;
  struct Entry {
    std::shared_ptr<Kept> kept;
    base::CancelToken token;
    TimePoint touched;
    std::uint64_t serial;
  };

  // An entry of a finished or failed operation goes; one that a later registration of the same
  // id took over stays.
  void drop(const std::string& id, std::uint64_t serial) { remove(id, serial); }

  void prune_locked(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto idle = now > it->second.touched ? now - it->second.touched : std::chrono::nanoseconds(0);
      bool remove = false;
      if (it->second.kept) {
        // Only the entry holds it: nothing reads or works with it right now.
        if (it->second.kept.use_count() == 1 && idle > idle_limit_) {
          it->second.token.cancel();
          remove = true;
        }
      } else if (it->second.token.cancelled() && idle > cancelled_life_) {
        remove = true;
      }
      it = remove ? entries_.erase(it) : std::next(it);
    }
  }

  asio::any_io_executor ex_;
  std::chrono::nanoseconds idle_limit_;
  std::chrono::nanoseconds cancelled_life_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t serial_ = 0;
};

// At most `permits` requests per printer host in their sending phase; waiters are served in
// arrival order. A host's semaphore lives while someone holds or awaits one of its permits.
class HostPermits {
 public:
  HostPermits(asio::any_io_executor ex, std::size_t permits) : ex_(std::move(ex)), permits_(permits) {}
  // Waits for a slot of the URL's host (the serialised host, any port); cancellable.
  // "Invalid URL: missing host".
  asio::awaitable<base::Result<base::AsyncSemaphore::Permit>> acquire(const base::Url& url);
  std::size_t tracked_hosts() const;

 private:
  asio::any_io_executor ex_;
  std::size_t permits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<base::AsyncSemaphore>> hosts_;
};

class PrinterHttp {
 public:
  PrinterHttp(asio::any_io_executor ex, Deployment deployment, PrinterHttpSettings settings, std::shared_ptr<HttpClient> client);

  asio::any_io_executor executor() const { return ex_; }
  const Deployment& deployment() const { return deployment_; }
  const PrinterHttpSettings& settings() const { return settings_; }
  TimePoint now() const { return settings_.clock->now(); }

  std::shared_ptr<HttpClient> client;
  HostPermits host_permits;
  Registry<SharedReply> fetches;
  Registry<UploadShared> uploads;

 private:
  asio::any_io_executor ex_;
  Deployment deployment_;
  PrinterHttpSettings settings_;
};

// The client and three empty tables; fails with "HTTP client error: {}".
base::Result<std::shared_ptr<PrinterHttp>> printer_http_new(asio::any_io_executor ex, Deployment deployment,
                                                            PrinterHttpSettings settings = {});

// Sends while holding a host slot, which goes back as soon as the reply head arrives or sending
// fails (or the wait is abandoned).
asio::awaitable<SendResult> send_with_permit(std::shared_ptr<HttpClient> client, Request request,
                                             base::AsyncSemaphore::Permit permit);

}  // namespace korvane::hub::printer_http
