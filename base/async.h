#pragma once
// Asynchronous helpers on Asio coroutines: a set-once event, cancellation token, FIFO semaphore
// and mutex, one-shot value, bounded channel and a task handle that can abort and join.
// All are safe to use from any thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::base {

namespace asio = boost::asio;
using boost::system::error_code;

// Operations suspended on a condition that the owner guards with `mutex`. Waiters are woken in
// arrival order; a waiter whose cancellation slot fires leaves the queue with operation_aborted.
// (Asio 1.81's channels are left unusable by a cancelled receive, hence our own queue.)
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  WaitList(asio::any_io_executor ex, std::shared_ptr<std::mutex> mutex)
      : mutex(std::move(mutex)), ex_(std::move(ex)) {}
  explicit WaitList(asio::any_io_executor ex) : WaitList(std::move(ex), std::make_shared<std::mutex>()) {}
  // Guards the queue; owners keep their own state under it too.
  const std::shared_ptr<std::mutex> mutex;

  // Called with `lock` held on `*mutex`: queues the caller, releases the lock and suspends until
  // woken (normal return) or cancelled (throws operation_aborted).
  asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock);
  // Both need `*mutex` held. They answer how many waiters they woke.
  std::size_t wake_one(error_code ec = {});
  std::size_t wake_all(error_code ec = {});
  bool empty() const { return waiters_.empty(); }

 private:
  // Each waiter keeps its own node from queueing to waking: a type-erased handler must never be
  // moved by assignment (Asio 1.81 then re-attaches its cancellation state), and a cancellation
  // finds its node without a search.
  struct Waiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;
  void withdraw(const std::shared_ptr<Waiter>& w);
  static void complete(Waiter& w, error_code ec);
  asio::any_io_executor ex_;
  Queue waiters_;
};

// Set once, never reset; any number of coroutines wait for it.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor ex) : list_(std::make_shared<WaitList>(std::move(ex))) {}
  void set();
  bool is_set() const { return set_.load(); }
  // Completes when set; a cancelled wait throws operation_aborted.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  std::shared_ptr<WaitList> list_;
};

// A cancellation token shared by an operation and whoever may stop it.
class CancelToken {
 public:
  explicit CancelToken(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

  void cancel() const;
  bool cancelled() const { return state_->event.is_set(); }
  // Completes when cancelled (use with the awaitable || operator to stop another operation).
  asio::awaitable<void> wait() const { return state_->event.wait(); }
  // Called once on cancellation (at once when already cancelled), on the cancelling thread.
  void on_cancel(std::function<void()> fn) const;

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : event(std::move(ex)) {}
    std::mutex mutex;
    AsyncEvent event;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

// Counting semaphore whose waiters are served first come, first served: a released permit goes
// straight to the longest waiter. A waiting acquire can be cancelled through its cancellation
// slot (then it throws operation_aborted and takes nothing).
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto o = std::move(owner_)) o->release_one();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  static std::shared_ptr<AsyncSemaphore> create(asio::any_io_executor ex, std::size_t permits);
  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  AsyncSemaphore(asio::any_io_executor ex, std::size_t permits)
      : list_(std::make_shared<WaitList>(std::move(ex))), permits_(permits) {}
  void release_one();
  std::shared_ptr<WaitList> list_;
  std::size_t permits_;
  std::size_t handed_ = 0;  // permits given to woken waiters that have not resumed yet
  std::size_t waiting_ = 0;
};

// A FIFO mutex for coroutines.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  explicit AsyncMutex(asio::any_io_executor ex) : sem_(AsyncSemaphore::create(std::move(ex), 1)) {}
  asio::awaitable<Guard> lock() { return sem_->acquire(); }
  std::optional<Guard> try_lock() { return sem_->try_acquire(); }

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
};

struct ChannelClosed : std::runtime_error {
  ChannelClosed() : std::runtime_error("channel closed") {}
};

// A bounded multi-producer, multi-consumer queue. receive() throws ChannelClosed once the channel
// is closed and drained; send() on a closed channel throws ChannelClosed too.
template <typename T>
class Channel {
 public:
  Channel(asio::any_io_executor ex, std::size_t capacity)
      : mutex_(std::make_shared<std::mutex>()),
        readers_(std::make_shared<WaitList>(ex, mutex_)),
        writers_(std::make_shared<WaitList>(ex, mutex_)),
        capacity_(capacity) {}

  bool try_send(T value) {
    std::unique_lock lock(*mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    readers_->wake_one();
    return true;
  }

  asio::awaitable<void> send(T value) {
    std::unique_lock lock(*mutex_);
    for (;;) {
      if (closed_) throw ChannelClosed();
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        readers_->wake_one();
        co_return;
      }
      co_await writers_->wait(lock);
      lock.lock();
    }
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(*mutex_);
    return pop_locked();
  }

  asio::awaitable<T> receive() {
    std::unique_lock lock(*mutex_);
    for (;;) {
      if (auto v = pop_locked()) co_return std::move(*v);
      if (closed_) throw ChannelClosed();
      co_await readers_->wait(lock);
      lock.lock();
    }
  }

  void close() {
    std::unique_lock lock(*mutex_);
    closed_ = true;
    readers_->wake_all();
    writers_->wake_all();
  }

  bool is_open() const {
    std::unique_lock lock(*mutex_);
    return !closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    writers_->wake_one();
    return v;
  }

  std::shared_ptr<std::mutex> mutex_;  // guards items_, closed_ and both queues
  std::shared_ptr<WaitList> readers_;
  std::shared_ptr<WaitList> writers_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// One value handed from a producer to one consumer. Closing without a value makes the wait throw
// ChannelClosed (the producer went away).
template <typename T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  // False when a value was already given or the one-shot was closed.
  bool set(T value) {
    if (given_.exchange(true)) return false;
    bool ok = ch_.try_send(std::move(value));
    ch_.close();
    return ok;
  }
  void close() { ch_.close(); }
  asio::awaitable<T> wait() { return ch_.receive(); }

 private:
  std::atomic<bool> given_{false};
  Channel<T> ch_;
};

// Marks a context that exactly one thread runs. A task spawned there takes no strand: its
// handlers already run one at a time, and a strand would add a lock and a queue to every
// completion.
void mark_single_threaded(asio::execution_context& context);
bool runs_single_threaded(const asio::any_io_executor& ex);

// A running coroutine that can be told to stop (terminal cancellation) and waited for. It runs
// one handler at a time: on a strand, unless its context is single-threaded.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body);

  void abort() const;
  bool finished() const;
  // Blocks the calling thread until the task has ended; never call it on a run-time thread.
  void join() const;
  asio::awaitable<void> join_async() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::base
