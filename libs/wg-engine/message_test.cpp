/*
 * Tests parse_message through a table of type bytes and sizes, each expecting a variant index or a
 * refusal, and then checks that fields are read little-endian at their offsets. Messages are
 * filled with 0x5a except for the type and reserved bytes, so only the header and the size decide
 * acceptance.
 */
#include "wg-engine/message.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::wg {
namespace {

// Each write is guarded by the size, so the empty and three-byte cases can be built too.
std::vector<std::uint8_t> message(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> m(size, 0x5a);
  if (size > 0) m[0] = type;
  for (std::size_t i = 1; i < 4 && i < size; ++i) m[i] = 0;
  return m;
}

struct ParseCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  // Indices follow the Message variant: initiation 0, response 1, cookie reply 2, data 3.
  int index;  // variant index, or -1 for refused
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, TypeAndSize) {
  const auto parsed = parse_message(GetParam().bytes);
  if (GetParam().index < 0) {
    EXPECT_FALSE(parsed.has_value());
  } else {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(static_cast<int>(parsed->index()), GetParam().index);
  }
}

// Each handshake type is tried at its exact size and one byte under and over; data at 32 (a
// keepalive), 31, a typical size, and both sides of kDataMaxSize.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTable,
    ::testing::Values(ParseCase{"empty", {}, -1}, ParseCase{"three_bytes", {1, 0, 0}, -1},
                      ParseCase{"initiation", message(1, 148), 0},
                      ParseCase{"initiation_truncated", message(1, 147), -1},
                      ParseCase{"initiation_oversized", message(1, 149), -1},
                      ParseCase{"response", message(2, 92), 1}, ParseCase{"response_truncated", message(2, 91), -1},
                      ParseCase{"response_oversized", message(2, 93), -1},
                      ParseCase{"cookie_reply", message(3, 64), 2}, ParseCase{"cookie_truncated", message(3, 63), -1},
                      ParseCase{"cookie_oversized", message(3, 65), -1}, ParseCase{"keepalive", message(4, 32), 3},
                      ParseCase{"data", message(4, 1456), 3}, ParseCase{"data_truncated", message(4, 31), -1},
                      ParseCase{"data_oversized", message(4, kDataMaxSize + 1), -1},
                      ParseCase{"data_largest", message(4, kDataMaxSize), 3},
                      ParseCase{"type_zero", message(0, 148), -1}, ParseCase{"type_five", message(5, 148), -1},
                      ParseCase{"reserved_not_zero", [] { auto m = message(1, 148); m[2] = 1; return m; }(), -1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(Message, FieldsAreReadLittleEndianAtTheirOffsets) {
  // 48 bytes: a 16-byte header and 32 bytes of ciphertext and tag.
  auto m = message(4, 48);
  write_le32(m.data() + 4, 0x11223344);
  write_le64(m.data() + 8, 0x0102030405060708ULL);
  auto parsed = parse_message(m);
  ASSERT_TRUE(parsed);
  const auto& d = std::get<DataMessage>(*parsed);
  EXPECT_EQ(d.receiver, 0x11223344u);
  EXPECT_EQ(d.counter, 0x0102030405060708ULL);
  EXPECT_EQ(d.encrypted.size(), 32u);
  // The receiver's lowest byte sits first on the wire.
  EXPECT_EQ(m[4], 0x44);

  auto r = message(2, 92);
  write_le32(r.data() + 4, 7);
  write_le32(r.data() + 8, 9);
  // Offset 12 is the first byte of the ephemeral key and offset 60 the first of mac1.
  r[12] = 0xee;
  r[60] = 0xdd;
  const auto resp = std::get<ResponseMessage>(*parse_message(r));
  EXPECT_EQ(resp.sender, 7u);
  EXPECT_EQ(resp.receiver, 9u);
  EXPECT_EQ(resp.ephemeral[0], 0xee);
  EXPECT_EQ(resp.mac1[0], 0xdd);
  EXPECT_EQ(resp.whole.size(), 92u);
}

}  // namespace
}  // namespace korvane::wg
