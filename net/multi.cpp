// The multi handle on Asio: the library's sockets become stream descriptors waited on by the
// strand, its timer an Asio timer; transfers start, pause, resume and end here.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net/transfer.h"

namespace korvane::net::detail {

// Both limits are raised to at least 1 so a zero option cannot stop every read. The block capacity
// holds one block plus the larger of the receive buffer and CURL_MAX_WRITE_SIZE, plus one byte;
// for example, block_size 1000 with receive_buffer 0 gives 1000 + CURL_MAX_WRITE_SIZE + 1. The
// watch timer runs on the Multi's strand, and the wait list shares the transfer's mutex.
Transfer::Transfer(Request r, std::shared_ptr<const std::string> body_bytes, std::optional<TimePoint> deadline_at,
                   const std::shared_ptr<Multi>& m)
    : request(std::move(r)),
      body(std::move(body_bytes)),
      deadline(deadline_at),
      multi(m),
      unread_limit(std::max<std::size_t>(request.options.unread_limit, 1)),
      block_size(std::max<std::size_t>(request.options.block_size, 1)),
      block_capacity(block_size + std::max<std::size_t>(request.options.receive_buffer, CURL_MAX_WRITE_SIZE) + 1),
      watch(m->strand()),
      waiters(std::make_shared<base::WaitList>(m->executor(), mutex)) {}

// Every socket wait, the library timer and each posted action run on strand_, so live_, socks_ and
// the easy handles are touched by one handler at a time.
Multi::Multi(asio::any_io_executor ex, ClientSettings settings)
    : ex_(ex), strand_(asio::make_strand(ex)), timer_(strand_), settings_(std::move(settings)) {}

// init must succeed before start is used. The callbacks get this Multi as user data, so it must
// outlive the multi handle, which the destructor cleans up.
base::Status Multi::init() {
  multi_ = curl_multi_init();
  if (!multi_) return base::err("the transfer pool could not be created");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return {};
}

Multi::~Multi() {
  // Set first so that on_socket and on_timer, which the library may call during removal and
  // cleanup below, return at once.
  closing_ = true;
  for (auto& [easy, t] : live_) {
    curl_multi_remove_handle(multi_, easy);
    // The handle is released before the failure is reported, so waiters woken by fail_now see a
    // transfer with no easy handle.
    release_easy(*t);
    fail_now(*t, Error{ErrorKind::Transport, "the HTTP client was shut down", t->request.url});
  }
  live_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, s] : socks_) {
    error_code ec;
    // Marked closed so socket waits that complete after this are dropped by on_ready. Owned
    // descriptors are closed; the others are only let go, since the library closes those itself.
    s->closed = true;
    if (s->owned) s->d.close(ec);
    else s->d.release();
  }
  socks_.clear();
}

void Multi::start(std::shared_ptr<Transfer> t) {
  // shared_from_this keeps the Multi alive until the posted do_start has run.
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] { self->do_start(t); });
}

void Multi::abandon(std::shared_ptr<Transfer> t) {
  {
    // Set under the lock so a do_start still queued sees it and never creates a handle.
    std::lock_guard lock(*t->mutex);
    t->abandoned = true;
  }
  asio::post(strand_, [weak = weak_from_this(), t = std::move(t)] {
    auto self = weak.lock();
    // A null easy means the transfer never started or was already released by finish or stop, so
    // there is nothing to remove.
    if (!self || !t->easy) return;
    self->live_.erase(t->easy);
    curl_multi_remove_handle(self->multi_, t->easy);
    self->release_easy(*t);
  });
}

void Multi::cancel(std::shared_ptr<Transfer> t, Error e) {
  {
    std::lock_guard lock(*t->mutex);
    t->abandoned = true;
    // The first outcome wins: if the transfer already finished, its result is kept, but waiters
    // are still woken.
    if (!t->finished) {
      t->finished = true;
      t->error = std::move(e);
      t->pieces.clear();
      t->buffered = 0;
    }
    t->waiters->wake_all();
  }
  // The easy handle is removed later on the strand, through abandon.
  abandon(std::move(t));
}

void Multi::resume_recv(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [weak = weak_from_this(), t = std::move(t)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(*t->mutex);
      // Cleared first so the consumer can post another resume even when this one keeps the
      // transfer blocked.
      t->resume_posted = false;
      // Receiving resumes only once the buffer has drained to half the limit or below. With
      // unread_limit 1000, 600 buffered bytes keep it blocked, while 500 unblock it.
      if (t->buffered > t->unread_limit / 2) return;
      t->recv_blocked = false;
    }
    if (!t->easy || !t->recv_paused) return;
    t->recv_paused = false;
    // Refreshed so the idle limit does not count the time spent paused.
    t->last_activity = std::chrono::steady_clock::now();
    self->apply_pause(*t);
  });
}

void Multi::resume_send(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [weak = weak_from_this(), t = std::move(t)] {
    auto self = weak.lock();
    // Nothing is done once the transfer is gone, or if it was never paused for sending.
    if (!self || !t->easy || !t->send_paused) return;
    t->send_paused = false;
    t->last_activity = std::chrono::steady_clock::now();
    self->apply_pause(*t);
  });
}

void Multi::apply_pause(Transfer& t) {
  // May call the write callback at once with the bytes held back.
  curl_easy_pause(t.easy, (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0));
}

void Multi::fail_now(Transfer& t, Error e) {
  std::lock_guard lock(*t.mutex);
  // Only the first outcome is recorded; later failures are ignored.
  if (t.finished) return;
  t.finished = true;
  t.error = std::move(e);
  t.waiters->wake_all();
}

void Multi::do_start(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(*t->mutex);
    // The check happens on the strand, after the posted start, so a cancel issued before it runs
    // prevents any handle being made.
    if (t->abandoned) return;
  }
  t->easy = curl_easy_init();
  if (!t->easy) {
    fail_now(*t, Error{ErrorKind::Transport, "a transfer could not be created", t->request.url});
    return;
  }
  // A configuration failure is reported as Invalid, because the request itself was refused before
  // any transfer took place.
  if (auto st = configure(*t); !st.ok()) {
    release_easy(*t);
    fail_now(*t, Error{ErrorKind::Invalid, st.error(), t->request.url});
    return;
  }
  t->last_activity = std::chrono::steady_clock::now();
  // Entered before add_handle, because check_done and on_ready only act on handles found in live_.
  // The entry is erased again if adding fails.
  live_[t->easy] = t;
  if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
    live_.erase(t->easy);
    release_easy(*t);
    fail_now(*t, Error{ErrorKind::Transport, curl_multi_strerror(mc), t->request.url});
    return;
  }
  arm_watch(t);
}

void Multi::release_easy(Transfer& t) {
  // Safe to call twice, since each resource is nulled after it is freed. Detaching the body source
  // stops it from waking a transfer that is gone.
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  if (t.request.source) {
    t.request.source->detach();
    t.request.source.reset();
  }
  // The cancelled wait completes with an error, which the arm_watch handler ignores.
  t.watch.cancel();
}

void Multi::check_done() {
  CURLMsg* msg = nullptr;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    // Only completion messages matter. Handles not in live_ were already removed by abandon or
    // stop and are skipped.
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = live_.find(easy);
    if (it == live_.end()) continue;
    auto t = it->second;
    live_.erase(it);
    finish(t, rc);
  }
}

void Multi::finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  std::optional<Error> e;
  if (rc != CURLE_OK) {
    // A failure recorded by our own callbacks takes precedence over the library's code. After that
    // come the library's detailed error buffer, then its generic text, and a timed-out operation
    // becomes Timeout.
    if (t->local_failure) e = std::move(t->local_failure);
    else
      e = Error{rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Transport,
                t->errbuf[0] != '\0' ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc)), t->request.url};
  }
  curl_multi_remove_handle(multi_, t->easy);
  release_easy(*t);
  std::lock_guard lock(*t->mutex);
  // A cancel may have finished the transfer already; its error then stands, though the handle has
  // still been released above.
  if (t->finished) return;
  t->finished = true;
  t->error = std::move(e);
  t->waiters->wake_all();
}

void Multi::stop(const std::shared_ptr<Transfer>& t, Error e) {
  // Does nothing if the handle was already released, for example when the transfer completed just
  // before the watch fired.
  if (!t->easy) return;
  live_.erase(t->easy);
  curl_multi_remove_handle(multi_, t->easy);
  release_easy(*t);
  fail_now(*t, std::move(e));
}

// ---- limits ----

void Multi::arm_watch(const std::shared_ptr<Transfer>& t) {
  const auto& limits = t->request.options.limits;
  // Without a deadline or an idle limit no timer is armed at all.
  if (!t->deadline && !limits.idle) return;
  auto when = TimePoint::max();
  if (t->deadline) when = *t->deadline;
  // Fires at whichever comes first. With the deadline at t0+30s, last activity at t0+10s and an
  // idle limit of 5s, it fires at t0+15s.
  if (limits.idle) when = std::min(when, t->last_activity + *limits.idle);
  t->watch.expires_at(when);
  // Weak pointers keep the timer from holding the transfer or the Multi alive. An error, such as
  // the cancel from release_easy, ends the wait quietly.
  t->watch.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), wt = std::weak_ptr<Transfer>(t)](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto t = wt.lock();
    if (self && t) self->on_watch(t);
  }));
}

void Multi::on_watch(const std::shared_ptr<Transfer>& t) {
  if (!t->easy || closing_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto& limits = t->request.options.limits;
  // The overall deadline is checked before idleness, so a transfer past both is reported as over
  // its total time.
  if (t->deadline && now >= *t->deadline) {
    stop(t, Error{ErrorKind::Timeout, fmt::format("the request took longer than {} ms", limits.total->count()), t->request.url});
    return;
  }
  const bool paused = t->recv_paused || t->send_paused;
  // Idleness is judged only while neither direction is paused by us. A wake before the idle time
  // has passed, because activity moved on, just re-arms.
  if (limits.idle && !paused && now - t->last_activity >= *limits.idle) {
    stop(t, Error{ErrorKind::Timeout, fmt::format("no data moved for {} ms", limits.idle->count()), t->request.url});
    return;
  }
  // Time we hold the transfer paused is no idle time of the peer's.
  if (paused) t->last_activity = now;
  arm_watch(t);
}

// ---- sockets and the timer ----

int Multi::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Multi*>(user);
  // During destruction, removals and new sockets are both ignored; the destructor handles socks_
  // itself.
  if (self->closing_) return 0;
  auto it = self->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->socks_.end()) {
      it->second->want = 0;
      // Owned entries stay in the map until on_close_socket closes them; only want is cleared, so
      // pending waits stop acting.
      if (!it->second->owned) {
        // A descriptor the library made itself (a resolver's pipe): it closes it too.
        it->second->closed = true;
        it->second->d.release();
        self->socks_.erase(it);
      }
    }
    return 0;
  }
  std::shared_ptr<Sock> s;
  // A descriptor not opened through on_open_socket, such as a resolver's pipe, is adopted here and
  // marked unowned. Failing to adopt it returns -1 to the library.
  if (it == self->socks_.end()) {
    s = std::make_shared<Sock>(self->strand_);
    error_code ec;
    s->d.assign(fd, ec);
    if (ec) return -1;
    s->owned = false;
    self->socks_[fd] = s;
  } else {
    s = it->second;
  }
  s->want = what;
  s->easy = easy;
  // Each call records the latest interest and easy handle, then arm adds any wait that is missing.
  self->arm(fd, s);
  return 0;
}

void Multi::arm(int fd, const std::shared_ptr<Sock>& s) {
  std::weak_ptr<Multi> weak = weak_from_this();
  // At most one wait per direction is outstanding. The flags stop a repeated socket callback from
  // queuing duplicates, and the captured Sock stays alive until its handler runs.
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_read, asio::bind_executor(strand_, [weak, s, fd](error_code ec) {
                      s->reading = false;
                      if (auto self = weak.lock()) self->on_ready(fd, s, CURL_POLL_IN, ec);
                    }));
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_write, asio::bind_executor(strand_, [weak, s, fd](error_code ec) {
                      s->writing = false;
                      if (auto self = weak.lock()) self->on_ready(fd, s, CURL_POLL_OUT, ec);
                    }));
  }
}

void Multi::on_ready(int fd, const std::shared_ptr<Sock>& s, int direction, error_code ec) {
  // Aborted waits, closed descriptors and shutdown end the handler without re-arming.
  if (ec == asio::error::operation_aborted || s->closed || closing_) return;
  auto it = socks_.find(fd);
  // The identity check drops waits on a Sock that was replaced after the library closed and reused
  // the same descriptor number. Waits in a direction no longer wanted are dropped too.
  if (it == socks_.end() || it->second != s || !(s->want & direction)) return;
  // A wait error is passed on as CURL_CSELECT_ERR, so the library finds the failure itself.
  const int flags = ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  int running = 0;
  // The library moves one buffer per call; while that makes progress the socket is most likely
  // still ready, so a few more calls here spare a round through the reactor for each buffer.
  for (int round = 0; round < 16; ++round) {
    CURL* easy = s->easy;
    const bool tracked = easy && live_.count(easy) != 0;
    curl_off_t before = 0, after = 0;
    const CURLINFO counter = direction == CURL_POLL_IN ? CURLINFO_SIZE_DOWNLOAD_T : CURLINFO_SIZE_UPLOAD_T;
    if (tracked) curl_easy_getinfo(easy, counter, &before);
    curl_multi_socket_action(multi_, fd, flags, &running);
    check_done();
    // The loop stops after an error, or when the socket closed or lost interest. It also stops
    // when the socket moved to another easy handle or the transfer completed in check_done.
    if (ec || !tracked || s->closed || !(s->want & direction) || s->easy != easy || live_.count(easy) == 0) break;
    curl_easy_getinfo(easy, counter, &after);
    // An unchanged byte counter means the last call moved nothing, so the socket is left to the
    // reactor again.
    if (after == before) break;
  }
  it = socks_.find(fd);
  // The socket is re-armed only if the same Sock is still registered, because the calls above may
  // have closed or replaced it.
  if (it != socks_.end() && it->second == s && !s->closed) arm(fd, s);
}

int Multi::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Multi*>(user);
  if (self->closing_) return 0;
  // A negative timeout means the library wants no timer, so any pending wait is cancelled.
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Acting from inside this callback is not allowed; even a zero wait runs it later.
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(asio::bind_executor(self->strand_, [weak = self->weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_timeout();
  }));
  return 0;
}

void Multi::on_timeout() {
  if (closing_) return;
  int running = 0;
  // CURL_SOCKET_TIMEOUT tells the library its timers are due. Transfers that completed are then
  // collected.
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  check_done();
}

curl_socket_t Multi::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Multi*>(user);
  // SOCK_CLOEXEC keeps the socket from leaking into child processes.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // The number may equal an entry left behind for a descriptor already closed. That entry is let
  // go without closing, since the number now belongs to the new socket.
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    // A stale entry of a descriptor the library closed on its own.
    it->second->closed = true;
    it->second->d.release();
    self->socks_.erase(it);
  }
  auto s = std::make_shared<Sock>(self->strand_);
  error_code ec;
  s->d.assign(fd, ec);
  // If adopting fails, the socket is closed here and the library is told it could not open one.
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  self->socks_[fd] = s;
  return fd;
}

int Multi::on_close_socket(void* user, curl_socket_t fd) {
  auto* self = static_cast<Multi*>(user);
  auto it = self->socks_.find(fd);
  // A descriptor unknown to the map is simply closed, and the result of close is returned.
  if (it == self->socks_.end()) return ::close(fd);
  auto s = it->second;
  self->socks_.erase(it);
  // Marked closed before closing so pending waits completing with cancellation are ignored in
  // on_ready.
  s->closed = true;
  error_code ec;
  if (s->owned) {
    s->d.close(ec);
  } else {
    s->d.release();
    ::close(fd);
  }
  return 0;
}

}  // namespace korvane::net::detail
