/*
 * A work queue drained by whichever thread calls run(); post() and quit() change it only under the
 * mutex and then wake the loop.
 */
#include "shell/runtime/main_thread.h"

namespace korvane::shell {

void QueueMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void QueueMainThread::run() {
  owner_ = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // After quit(), work still queued runs first; the loop returns only once the queue is empty.
    if (queue_.empty() && quit_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void QueueMainThread::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_one();
}

}  // namespace korvane::shell
