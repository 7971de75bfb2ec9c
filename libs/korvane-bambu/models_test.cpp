/*
 * Tests the fixed model tables. The tests check that serial prefixes match exactly, that only
 * eight prefixes lead to a code, that codes turn into names and chamber capability (unlisted codes
 * pass through as their own names), and that the serial-to-name-to-capability chain works end to
 * end.
 */
#include "korvane-bambu/models.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvane::bambu {
namespace {

// One serial and its expected code. std::nullopt is expected when the serial must not match.
struct SerialCase {
  std::string_view serial;
  std::optional<std::string_view> code;
};

// Covers each listed prefix, a serial of exactly three bytes, wrong case, leading whitespace, and
// serials too short to hold a prefix.
TEST(ModelCodeForSerial, MatchesTheFirstThreeBytesExactly) {
  const SerialCase cases[] = {
      {"03919A3A2600034", "N2S"},
      {"0309DA3A2600034", "N1"},
      {"01S00C123456789", "C11"},
      {"01P00A123456789", "C12"},
      {"00M09A350100123", "BL-P001"},
      {"03W00X123456789", "C13"},
      {"094", "O1D"},  // exactly three bytes is enough
      {"093ABC", "O1S"},
      {"01s00C123456789", std::nullopt},  // case matters
      {"01", std::nullopt},
      {"", std::nullopt},
      {"XYZ123", std::nullopt},
      {" 01S00C12345", std::nullopt},  // no trimming
  };
  // Streams the serial into any failure message, so a failing row is identified.
  for (const auto& c : cases) EXPECT_EQ(model_code_for_serial(c.serial), c.code) << c.serial;
}

TEST(ModelCodeForSerial, OnlyTheEightListedPrefixesMatch) {
  // Every prefix of letters (both cases) and digits: exactly eight match, and none gives BL-P002,
  // which the name table knows but no serial leads to.
  const std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Counts the prefixes that match among 62³ = 238,328 three-character combinations.
  int matches = 0;
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) {
        // Two trailing bytes are appended to each prefix. Since only the first three bytes are
        // read, they cannot affect the match.
        const auto code = model_code_for_serial(std::string{a, b, c, '0', '0'});
        if (!code) continue;
        ++matches;
        EXPECT_NE(*code, "BL-P002");
      }
  EXPECT_EQ(matches, 8);
}

// Pairs a code with its expected name and chamber flag, so both lookups are checked on the same
// input.
struct CodeCase {
  std::string_view code;
  std::string_view name;
  bool chamber;
};

// The unlisted rows show that the match uses the whole text and is case-sensitive. A trailing
// space or lowercase letters give no match, while a code spelled like a listed name, such as
// "X1C", still reports a chamber.
TEST(ModelNameForCode, ListedCodesUnlistedCodesAndChamberCapability) {
  const CodeCase cases[] = {
      {"BL-P001", "X1C", true},
      {"BL-P002", "X1", true},
      {"N1", "A1 mini", false},
      {"N2S", "A1", false},
      {"C11", "P1P", false},
      {"C12", "P1S", true},
      {"C13", "X1E", true},
      {"O1D", "H2D", true},
      {"O1S", "H2S", true},
      // Unlisted codes stand as their own name; the capability follows that name.
      {"BL-P003", "BL-P003", false},
      {"X1C", "X1C", true},
      {"P1S", "P1S", true},
      {"X1", "X1", true},
      {"A1 mini", "A1 mini", false},
      {"n1", "n1", false},
      {"c12", "c12", false},
      {"C12 ", "C12 ", false},
      {"x1c", "x1c", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_name_for_code(c.code), c.name) << c.code;
    EXPECT_EQ(model_reports_chamber_temp(c.code), c.chamber) << c.code;
  }
}

// The two chained lookups cover one printer without a chamber and one with a chamber.
TEST(ModelTables, SerialToNameAndCapability) {
  EXPECT_EQ(model_name_for_code(*model_code_for_serial("01S00C123456789")), "P1P");
  EXPECT_FALSE(model_reports_chamber_temp(*model_code_for_serial("01S00C123456789")));
  EXPECT_EQ(model_name_for_code(*model_code_for_serial("00M09A350100123")), "X1C");
  EXPECT_TRUE(model_reports_chamber_temp(*model_code_for_serial("00M09A350100123")));
}

}  // namespace
}  // namespace korvane::bambu
