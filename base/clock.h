#pragma once
// Injectable clocks: code that measures intervals or stamps times reads one of these, so tests
// can move time by hand.
#include <chrono>
#include <mutex>

namespace korvane::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
};

// The real clocks.
const Clock& system_clock();

class ManualClock final : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall() const override;
  void advance(std::chrono::nanoseconds by);
  void set_wall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace korvane::base
