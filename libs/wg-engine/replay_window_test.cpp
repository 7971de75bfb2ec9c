/*
 * Tests ReplayWindow through step tables: each step checks a counter, accepts it only when the
 * check passed, and compares with the expected outcome. The cases cover the first counter,
 * reordering, the exact window edge, ring clearing on large jumps, word boundaries and the counter
 * limit.
 */
#include "wg-engine/replay_window.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::wg {
namespace {

constexpr std::uint64_t W = ReplayWindow::kWindow;
// The limit sits just under the largest uint64, so the limit cases run near the top of the range.
constexpr std::uint64_t kLimit = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplayWindowTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayWindowTable, AcceptsEachCounterOnceInsideTheWindow) {
  ReplayWindow window(kLimit);
  for (const Step& s : GetParam().steps) {
    const bool ok = window.check(s.counter);
    EXPECT_EQ(ok, s.accepted) << "counter " << s.counter;
    if (ok) window.accept(s.counter);
  }
}

// In window_edge, with newest W+100, counter 101 is W-1 behind and passes while 100 is exactly W
// behind and is refused; in slide_by_words, jumping to 128+W clears the words in between, so 129
// is fresh again.
INSTANTIATE_TEST_SUITE_P(
    Edges, ReplayWindowTable,
    ::testing::Values(
        Case{"first_is_zero", {{0, true}, {0, false}, {1, true}, {1, false}}},
        Case{"first_is_large", {{5000, true}, {5000, false}, {4999, true}, {0, false}}},
        Case{"out_of_order_inside", {{10, true}, {7, true}, {9, true}, {7, false}, {8, true}, {10, false}}},
        Case{"window_edge", {{W + 100, true}, {101, true}, {100, false}, {101, false}}},
        Case{"at_least_2048_back", {{3000, true}, {3000 - 2048, true}, {3000 - 2047, true}}},
        Case{"jump_past_ring_clears_it", {{1, true}, {2, true}, {10 * W, true}, {10 * W - 1, true}, {2, false},
                                          {10 * W - W + 1, true}, {10 * W - W, false}}},
        Case{"slide_by_words", {{63, true}, {64, true}, {127, true}, {128 + W, true}, {129, true}, {128, false},
                                {127 + W, true}, {128 + W, false}}},
        Case{"every_counter_of_a_run", [] {
               std::vector<Step> s;
               // Every third counter over three windows, then the counters between them in the
               // last window (2W+1 onward, all under W behind the newest 3W-3): accepted once,
               // then refused as duplicates.
               for (std::uint64_t i = 0; i < 3 * W; i += 3) s.push_back({i, true});
               for (std::uint64_t i = 2 * W + 1; i < 3 * W; i += 3) s.push_back({i, true});
               for (std::uint64_t i = 2 * W + 1; i < 3 * W; i += 3) s.push_back({i, false});
               return s;
             }()},
        Case{"limit", {{kLimit - 1, true}, {kLimit, false}, {~std::uint64_t{0}, false}, {kLimit - 2, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ReplayWindow, CheckDoesNotMoveTheWindow) {
  ReplayWindow window(kLimit);
  window.accept(100);
  // check is const, so a far counter that passes it but is never accepted leaves the window
  // unmoved.
  EXPECT_TRUE(window.check(100 + 10 * W));  // a forged far counter that fails its tag...
  EXPECT_TRUE(window.check(99));           // ...leaves the window where it was
  EXPECT_FALSE(window.check(100));
}

// With limit 3, counters 0, 1 and 2 pass and 3 is refused as at the limit.
TEST(ReplayWindow, SmallLimit) {
  ReplayWindow window(3);
  for (std::uint64_t c : {0, 1, 2}) {
    ASSERT_TRUE(window.check(c));
    window.accept(c);
  }
  EXPECT_FALSE(window.check(3));
}

}  // namespace
}  // namespace korvane::wg
