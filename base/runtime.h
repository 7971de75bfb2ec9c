#pragma once
// The run time: a multi-threaded io_context that carries every task, session and worker, and a
// separate blocking pool for file, PDF, keyring and process work.
#include <memory>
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

namespace korvane::base {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops both pools and joins their threads; later work is dropped.
  void shutdown();

  // Runs f on the blocking pool and resumes the awaiting coroutine on its own executor.
  template <typename F>
  auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>>;

 private:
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
