/*
 * Checks GzipDecoder against data packed by zlib itself. Output must come back whole for any piece
 * size, no single step may exceed its bound, and concatenated members must join. An empty body
 * must pass, while truncated, non-gzip or trailing bytes must fail.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

using namespace korvane::net;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes gzip_bytes(const std::string& text) {
  z_stream z{};
  // 16 + MAX_WBITS writes a gzip wrapper, which is the format the decoder is set up for.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for one pass, so the single Z_FINISH call below completes the
  // member.
  Bytes out(deflateBound(&z, text.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Pushes `input` in pieces of `piece` bytes and decodes it all.
korvane::base::Result<std::string> decode(const Bytes& input, std::size_t piece, std::size_t max_output,
                                          std::size_t* largest = nullptr) {
  GzipDecoder d(max_output);
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    d.push(Bytes(input.begin() + at, input.begin() + std::min(input.size(), at + piece)));
    // Each pushed piece is drained fully before the next push, because push replaces the pending
    // buffer and resets the offset.
    while (d.has_input()) {
      auto step = d.step();
      if (!step.ok()) return std::move(step).take_error();
      if (largest) *largest = std::max(*largest, step->size());
      out.append(step->begin(), step->end());
    }
  }
  if (auto st = d.finish(); !st.ok()) return std::move(st).take_error();
  return out;
}

}  // namespace

TEST(Gzip, DecodesInBoundedSteps) {
  std::string text;
  // A repeating seven-letter pattern of 200000 bytes packs far smaller than it unpacks, so a 4096
  // byte bound forces many steps.
  for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 7);
  auto packed = gzip_bytes(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}, packed.size()}) {
    std::size_t largest = 0;
    auto out = decode(packed, piece, 4096, &largest);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, text);
    EXPECT_LE(largest, 4096u);
  }
  // Two members one after the other make one body.
  auto two = gzip_bytes("first ");
  auto second = gzip_bytes("second");
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(*decode(two, 3, 64), "first second");
  EXPECT_EQ(*decode({}, 1, 64), "");
}

TEST(Gzip, RefusesBrokenData) {
  auto packed = gzip_bytes("hello gzip");
  // Dropping the last 4 bytes cuts into the gzip trailer, so the member never reaches its end and
  // finish reports it.
  auto cut = Bytes(packed.begin(), packed.end() - 4);
  EXPECT_EQ(decode(cut, 5, 64).error(), "gzip data ends early");
  Bytes garbage{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  EXPECT_NE(decode(garbage, 8, 64).error().find("invalid gzip data"), std::string::npos);
  auto tail = packed;
  // The extra byte starts a second member after the first ended, and that member cannot decode to
  // a whole one.
  tail.push_back('x');
  EXPECT_FALSE(decode(tail, 64, 64).ok());
}
