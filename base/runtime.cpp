/*
 * Builds the run time's three executors. The main io_context is run by its threads from
 * construction and kept alive by a work guard. One single-threaded context per session thread is
 * created on the first session_executor call. A thread pool takes blocking work. shutdown stops
 * the main context, then the session contexts, then the pool; the destructor then shuts down each
 * session context.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace korvane::base {

namespace {

// Linux thread names hold at most 15 bytes plus the NUL, and a longer one is rejected, so the name
// is cut.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned session_threads)
    : session_threads_(session_threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : session_threads),
      work_(io_.get_executor()),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this, i] {
      name_thread("korvane-rt-" + std::to_string(i));
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  for (auto& context : sessions_) context->shutdown();
}

void Runtime::start_sessions() {
  std::lock_guard lock(stop_mutex_);
  for (unsigned i = 0; i < session_threads_; ++i) {
    sessions_.push_back(std::make_unique<SessionContext>());
    session_work_.push_back(asio::make_work_guard(*sessions_.back()));
  }
  // The contexts and guards exist even after a shut-down, so session_executor still has an
  // executor to return.
  if (stopped_) return;  // work given after the shut-down is dropped, as on the main context
  for (unsigned i = 0; i < session_threads_; ++i) {
    session_runners_.emplace_back([context = sessions_[i].get(), i] {
      name_thread("korvane-sess-" + std::to_string(i));
      context->run();
    });
  }
}

asio::any_io_executor Runtime::session_executor() {
  std::call_once(sessions_started_, [this] { start_sessions(); });
  // Round robin: with 3 contexts, calls 0 to 6 get contexts 0, 1, 2, 0, 1, 2, 0. Relaxed order
  // suffices since only the counter's own atomicity matters.
  const std::size_t i = next_session_.fetch_add(1, std::memory_order_relaxed) % sessions_.size();
  return sessions_[i]->get_executor();
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Not held while the pools' threads are joined: one of them may be starting the session
  // contexts, and that takes the lock.
  work_.reset();
  // stop makes run return even while handlers are still queued; those are dropped, not run.
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  {
    std::lock_guard lock(stop_mutex_);
    session_work_.clear();
    for (auto& context : sessions_) context->stop();
    for (auto& t : session_runners_)
      if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace korvane::base
