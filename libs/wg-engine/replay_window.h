#pragma once
// The receive side's sliding window over data counters: each counter is accepted once, counters
// more than kWindow behind the newest are refused, and so is any counter at or past the limit.
// check() runs before decryption and accept() only after the tag was verified, so a forged
// packet never moves the window.
#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane::wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 64;
  static constexpr std::uint64_t kWindow = (kWords - 1) * 64;  // 4,032 counters

  explicit ReplayWindow(std::uint64_t limit) : limit_(limit) { bits_.fill(0); }

  bool check(std::uint64_t counter) const;
  // Requires check(counter).
  void accept(std::uint64_t counter);

 private:
  std::uint64_t limit_;
  std::uint64_t newest_ = 0;
  bool any_ = false;
  std::array<std::uint64_t, kWords> bits_;
};

}  // namespace korvane::wg
