#pragma once
// The thread that owns the window and runs main-thread commands. The desktop shell posts through
// the GTK main context; the headless runner drains a queue on its own main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::shell {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues fn to run on the main thread; never runs it in place and never blocks.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_current() const = 0;
};

// A main loop of our own for running without a window.
class QueueMainThread final : public MainThread {
 public:
  QueueMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  // Runs queued work on the calling thread (which becomes the main thread) until quit().
  void run();
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace korvane::shell
