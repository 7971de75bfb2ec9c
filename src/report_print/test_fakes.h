#pragma once
// Stand-ins for the desktop in the tests of saving and printing: a main thread the test pumps, a
// save dialog that answers as told, an opener that records what it opened.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "platform/opener.h"
#include "shell/runtime/app.h"
#include "shell/runtime/host.h"
#include "shell/runtime/main_thread.h"

namespace korvane::hub::report_print::testing {

class PumpedMainThread final : public shell::MainThread {
 public:
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  // Runs posted work on the calling thread until `done` holds (checked after each wake-up) or
  // ten seconds pass; answers whether it held.
  // `done` runs without this object's lock held: it takes the lock that its waker holds while
  // calling wake().
  bool run_until(const std::function<bool()>& done) {
    owner_ = std::this_thread::get_id();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
      lock.unlock();
      const bool held = done();
      lock.lock();
      if (held) return true;
      if (!queue_.empty()) continue;  // posted while `done` ran
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) {
        lock.unlock();
        return done();
      }
    }
  }
  // Wakes run_until to look at its condition again. Call it under the lock that guards that
  // condition: once the test sees the condition hold it may end and destroy this object, so the
  // wake must be over by then.
  void wake() { post([] {}); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// Answers every save dialog with `answer` (on the main thread, after save() returned, as the real
// dialogs do); `drop` throws the callback away unanswered.
class FakeSaveDialogs final : public shell::Dialogs {
 public:
  FakeSaveDialogs(shell::MainThread& main) : main_(main) {}
  void open(const std::string&, shell::OpenDialogOptions, OpenDone done) override { done(std::vector<std::filesystem::path>{}); }
  void save(const std::string& parent, shell::SaveDialogOptions options, SaveDone done) override {
    shown_on_main_thread = main_.is_current();
    parents.push_back(parent);
    shown.push_back(std::move(options));
    if (drop) return;
    auto answer_now = answer;
    main_.post([done = std::move(done), answer_now]() { done(answer_now); });
  }
  base::Result<std::optional<std::filesystem::path>> answer = std::optional<std::filesystem::path>{};
  bool drop = false;
  bool shown_on_main_thread = false;
  std::vector<std::string> parents;
  std::vector<shell::SaveDialogOptions> shown;

 private:
  shell::MainThread& main_;
};

class RecordingOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string& uri) override { return record(uri); }
  base::Status open_path(const std::filesystem::path& p) override { return record(p.string()); }
  bool has_default_handler(const std::string&) override { return fail.empty(); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::string fail;

 private:
  base::Status record(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
    if (!fail.empty()) return base::err(fail);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> items_;
};

template <typename T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` on the app's run time while the test thread serves as the main thread.
template <typename T>
T run_command(shell::App& app, PumpedMainThread& main, boost::asio::awaitable<T> op) {
  std::mutex mutex;
  std::optional<T> out;
  std::exception_ptr failure;
  bool ended = false;
  boost::asio::co_spawn(app.runtime().executor(), optional_of(std::move(op)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          std::lock_guard lock(mutex);
                          failure = e;
                          out = std::move(value);
                          ended = true;
                          main.wake();
                        });
  bool finished = main.run_until([&] {
    std::lock_guard lock(mutex);
    return ended;
  });
  if (!finished) throw std::runtime_error("the command did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace korvane::hub::report_print::testing
