#include "wg-engine/replay_window.h"

#include <algorithm>

namespace korvane::wg {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= limit_) return false;
  if (!any_ || counter > newest_) return true;
  if (newest_ - counter >= kWindow) return false;
  return (bits_[(counter >> 6) % kWords] & (std::uint64_t{1} << (counter & 63))) == 0;
}

void ReplayWindow::accept(std::uint64_t counter) {
  if (!any_ || counter > newest_) {
    // Words the window slides over are cleared; a jump past the whole ring clears all of it.
    const std::uint64_t to = counter >> 6;
    const std::uint64_t from = any_ ? (newest_ >> 6) + 1 : to;
    if (to >= from) {
      const std::uint64_t n = std::min<std::uint64_t>(to - from + 1, kWords);
      for (std::uint64_t i = 0; i < n; ++i) bits_[(from + i) % kWords] = 0;
    }
    newest_ = counter;
    any_ = true;
  }
  bits_[(counter >> 6) % kWords] |= std::uint64_t{1} << (counter & 63);
}

}  // namespace korvane::wg
