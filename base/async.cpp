#include "base/async.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace korvane::base {

struct WaitList::Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(error_code)> handler;
  Queue::iterator node;  // valid while `queued`
  bool queued = true;
};

asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  auto keep_alive = shared_from_this();
  // Once the lock is released another thread may resume the waiter and free this frame while
  // the initiation is still returning, so the initiation touches nothing of it after that.
  WaitList* self = this;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [self, &lock](auto handler) {
        {
          auto ex = asio::get_associated_executor(handler, self->ex_);
          auto w = std::make_shared<Waiter>(Waiter{std::move(ex), std::move(handler), {}, true});
          w->node = self->waiters_.insert(self->waiters_.end(), w);
          // The type-erased handler carries the caller's cancellation on a slot of its own; ours
          // goes there, so the handler's own state stays intact. Left installed after completion
          // on purpose: clearing it from the waking thread could race an emit on the waiter's
          // own thread. A late call finds its waiter no longer queued and does nothing.
          auto slot = w->handler.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([list = self->weak_from_this(), waiter = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
              auto l = list.lock();
              auto me = waiter.lock();
              if (l && me) l->withdraw(me);
            });
          }
        }
        // The caller's lock must read as released before the mutex is: a waker on another thread
        // may resume the caller at once, and the caller locks it again.
        std::mutex* m = lock.release();
        lock = std::unique_lock<std::mutex>(*m, std::defer_lock);
        m->unlock();
      },
      asio::use_awaitable);
}

void WaitList::withdraw(const std::shared_ptr<Waiter>& w) {
  std::unique_lock lock(*mutex);
  if (!w->queued) return;  // woken already
  waiters_.erase(w->node);
  w->queued = false;
  lock.unlock();
  complete(*w, asio::error::operation_aborted);
}

void WaitList::complete(Waiter& w, error_code ec) {
  asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

std::size_t WaitList::wake_one(error_code ec) {
  if (waiters_.empty()) return 0;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  w->queued = false;
  complete(*w, ec);
  return 1;
}

std::size_t WaitList::wake_all(error_code ec) {
  std::size_t n = 0;
  while (wake_one(ec)) ++n;
  return n;
}

void AsyncEvent::set() {
  std::unique_lock lock(*list_->mutex);
  set_.store(true);
  list_->wake_all();
}

asio::awaitable<void> AsyncEvent::wait() {
  std::unique_lock lock(*list_->mutex);
  if (set_.load()) co_return;
  co_await list_->wait(lock);
}

void CancelToken::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->event.is_set()) return;
    state_->event.set();
    run.swap(state_->callbacks);
  }
  for (auto& fn : run) fn();
}

void CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->event.is_set()) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(asio::any_io_executor ex, std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(std::move(ex), permits));
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  std::unique_lock lock(*list_->mutex);
  if (permits_ > 0 && list_->empty()) {
    --permits_;
    co_return Permit(std::move(self));
  }
  ++waiting_;
  try {
    co_await list_->wait(lock);
  } catch (...) {
    std::unique_lock l(*list_->mutex);
    --waiting_;
    throw;
  }
  // A release handed this waiter its permit directly.
  std::unique_lock l(*list_->mutex);
  --waiting_;
  --handed_;
  co_return Permit(std::move(self));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::unique_lock lock(*list_->mutex);
  if (permits_ == 0 || !list_->empty()) return std::nullopt;
  --permits_;
  return Permit(shared_from_this());
}

std::size_t AsyncSemaphore::available() const {
  std::unique_lock lock(*list_->mutex);
  return permits_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::unique_lock lock(*list_->mutex);
  return waiting_ - handed_;
}

void AsyncSemaphore::release_one() {
  std::unique_lock lock(*list_->mutex);
  if (list_->wake_one()) {
    ++handed_;
  } else {
    ++permits_;
  }
}

namespace {

// Its presence in a context's registry is the mark.
class SingleThreaded : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit SingleThreaded(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

asio::execution_context::id SingleThreaded::id;

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (runs_single_threaded(ex)) return ex;
  return asio::make_strand(ex);
}

}  // namespace

void mark_single_threaded(asio::execution_context& context) { asio::use_service<SingleThreaded>(context); }

bool runs_single_threaded(const asio::any_io_executor& ex) {
  return asio::has_service<SingleThreaded>(asio::query(ex, asio::execution::context));
}

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& ex) : executor(serial_executor(ex)), done_event(ex) {}
  // The task's own executor: one handler at a time.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  AsyncEvent done_event;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(ex);
  auto state = handle.state_;
  auto finish = [state](std::exception_ptr) {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
    state->done_event.set();
  };
  asio::co_spawn(state->executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  return handle;
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's executor; emitting it anywhere else would race the task.
  asio::post(state_->executor, [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) return;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void TaskHandle::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->done; });
}

asio::awaitable<void> TaskHandle::join_async() const {
  if (!state_) co_return;
  auto state = state_;
  co_await state->done_event.wait();
}

}  // namespace korvane::base
