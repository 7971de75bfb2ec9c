#pragma once
// The run time: a multi-threaded io_context that carries every task and worker, single-threaded
// contexts (one per core) for long-lived connection sessions, and a separate blocking pool for
// file, PDF, keyring and process work.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace korvane::base {

namespace asio = boost::asio;

class Runtime {
 public:
  // 0 io threads or 0 session threads: one per core (io threads at least two).
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 4, unsigned session_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // The executor of one session context, the next one in turn. Each context is run by one thread
  // of its own, so a connection whose work all runs there reads, handles and answers without
  // waking another thread; sessions spread over the contexts evenly. The contexts start with the
  // first call. Code that waits on a session's work from a task elsewhere still works: it only
  // pays the hop.
  asio::any_io_executor session_executor();
  std::size_t session_contexts() const { return session_threads_; }

  // Stops every pool and context and joins their threads; later work is dropped.
  void shutdown();

  // Runs f on the blocking pool and resumes the awaiting coroutine on its own executor.
  template <typename F>
  auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>>;

 private:
  // Public shutdown, so the destructor can drop every context's pending work before any context
  // is destroyed: work of one context may still reach another while it is dropped.
  struct SessionContext : asio::io_context {
    SessionContext() : asio::io_context(1) { mark_single_threaded(*this); }
    using asio::io_context::shutdown;
  };
  void start_sessions();

  // Declared first, destroyed last: the main context's pending work may still point at them.
  unsigned session_threads_;
  std::vector<std::unique_ptr<SessionContext>> sessions_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> session_work_;
  std::vector<std::thread> session_runners_;
  std::once_flag sessions_started_;
  std::atomic<std::size_t> next_session_{0};
  std::mutex stop_mutex_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
template <typename F>
asio::awaitable<std::invoke_result_t<F>> call_blocking(F fn) {
  co_return fn();
}
}  // namespace detail

template <typename F>
auto Runtime::spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  // co_spawn's completion comes back through the awaiting coroutine's own executor. Callers pass
  // a named function object: g++ 12 destroys a lambda temporary inside a co_await twice.
  return asio::co_spawn(blocking_.get_executor(), detail::call_blocking(std::move(f)), asio::use_awaitable);
}

}  // namespace korvane::base
