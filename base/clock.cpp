/*
 * Supplies the real clocks as one process-wide object, plus a hand-driven clock whose two readings
 * start at the real times and move under one mutex.
 */
#include "base/clock.h"

namespace korvane::base {

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  // The cast truncates to system_clock's tick, so a step shorter than that tick moves only the
  // steady reading.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

// Only the wall reading changes; the steady reading stays, so measured intervals do not jump.
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

}  // namespace korvane::base
