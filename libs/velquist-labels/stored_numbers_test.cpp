// 10,000 random doubles in revision files: our reader gets every bit back, and so does an
// independent strict reader (Python's), which also finds the files strict JSON.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "velquist-labels/labels_test_support.h"
#include "velquist-labels/records.h"

namespace korvane::velquist {
namespace {

TEST(StoredNumbers, TenThousandRandomDoublesRoundTripBitIdentical) {
  constexpr int kFiles = 50;
  constexpr int kDefects = 40;  // 5 numbers each: 10,000 in all
  std::mt19937_64 rng(7);
  // Reinterprets 64 random bits as a double, so signs, subnormals and every exponent occur. Only
  // NaN and the infinities are drawn again.
  auto random_double = [&] {
    for (;;) {
      const double d = std::bit_cast<double>(rng());
      if (std::isfinite(d)) return d;
    }
  };
  base::testing::TempTree tree;
  // Bit patterns of every stored number in record order: the duration, then each defect's start,
  // end, time, x and y. This is the order the external checker is given.
  std::vector<std::uint64_t> in_text_order;
  for (int f = 0; f < kFiles; ++f) {
    Annotation a;
    a.source = testing::moonraker_source();
    a.review = testing::clean_review();
    a.review.duration = 1;  // not counted: exactly representable
    for (int d = 0; d < kDefects; ++d)
      a.review.defects.push_back(
          Defect{random_double(), random_double(), "blob", DefectPoint{random_double(), random_double(), random_double()}});
    // The fixed duration is listed too, which is why each file contributes 1 + 40 × 5 values.
    in_text_order.push_back(std::bit_cast<std::uint64_t>(a.review.duration));
    for (const Defect& d : a.review.defects)
      for (double v : {d.start, d.end, d.point->time, d.point->x, d.point->y})
        in_text_order.push_back(std::bit_cast<std::uint64_t>(v));

    // Write, then read back. The ASSERT stops the test before back is dereferenced on failure.
    const std::string text = stored_record_text(a);
    auto back = parse_stored_annotation(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Bit comparison rather than ==, so -0.0 vs 0.0 or a one-ulp difference is caught.
    for (std::size_t i = 0; i < a.review.defects.size(); ++i) {
      const Defect& want = a.review.defects[i];
      const Defect& got = back->review.defects[i];
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.start), std::bit_cast<std::uint64_t>(want.start));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.end), std::bit_cast<std::uint64_t>(want.end));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.point->time), std::bit_cast<std::uint64_t>(want.point->time));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.point->x), std::bit_cast<std::uint64_t>(want.point->x));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.point->y), std::bit_cast<std::uint64_t>(want.point->y));
    }
    // Written again, the text is the same to the byte.
    ASSERT_EQ(stored_record_text(*back), text);
    // Names 000.json to 049.json; zero-padding keeps them in file order.
    testing::write_all(tree.root() / "files" / fmt::format("{:03}.json", f), text);
  }
  // 50 × (1 + 200) = 10,050: the 10,000 random values plus 50 durations.
  ASSERT_EQ(in_text_order.size(), static_cast<std::size_t>(kFiles * (1 + kDefects * 5)));

  const auto floats = tree.root() / "floats.txt";
  {
    std::ofstream out(floats);
    // 16 zero-padded hex digits give all 64 bits of each value, one per line.
    for (std::uint64_t bits : in_text_order) out << fmt::format("{:016x}\n", bits);
  }
  std::string output;
  // The checker must exit with 0; its output is shown on failure.
  EXPECT_EQ(testing::strict_json_check({"--floats", floats.string(), (tree.root() / "files").string()}, output), 0)
      << output;
  // The count in the expected text must match kFiles.
  EXPECT_NE(output.find("50 files pass"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvane::velquist
