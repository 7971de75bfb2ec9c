#include "printer_http/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

using namespace korvane::hub::printer_http;

namespace {

std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds the input in pieces of `step` bytes and collects the output.
korvane::base::Result<std::string> run(const std::string& input, std::size_t step, std::size_t max_output) {
  GzipDecoder d(max_output);
  std::string out;
  for (std::size_t i = 0; i < input.size(); i += step) {
    d.push(input.substr(i, step));
    while (d.has_input()) {
      auto piece = d.step();
      if (!piece.ok()) return piece;
      EXPECT_LE(piece->size(), max_output);
      out += *piece;
    }
  }
  if (auto st = d.finish(); !st.ok()) return korvane::base::err(st.error());
  return out;
}

}  // namespace

TEST(Gzip, DecodesInBoundedSteps) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += std::to_string(i);
  auto packed = gzip(text);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, packed.size()}) {
    auto out = run(packed, step, 4096);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, text);
  }
}

TEST(Gzip, ConcatenatedMembersAndEmptyBody) {
  auto out = run(gzip("ab") + gzip("cd"), 3, 1024);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "abcd");
  auto empty = run("", 1, 1024);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Gzip, DamagedData) {
  auto packed = gzip("hello hello hello");
  auto cut = run(packed.substr(0, packed.size() - 5), 4, 1024);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "gzip data ends early");
  auto garbage = run("not gzip at all", 4, 1024);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().substr(0, 17), "invalid gzip data");
}
