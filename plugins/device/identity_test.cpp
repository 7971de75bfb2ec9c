/*
 * Checks the two pure helpers of the identity code, so no tool is run: how ether_address picks and
 * trims the MAC line, and the exact SHA-256 text of fingerprint_of.
 */
#include "plugins/device/identity.h"

#include <gtest/gtest.h>

namespace korvane::plugins::device {
namespace {

TEST(EtherAddress, FirstTrimmedEtherLine) {
  struct Case {
    std::string output;
    std::optional<std::string> mac;
  } cases[] = {
      {"en0: flags=8863<UP>\n\tether a4:83:e7:01:02:03 \r\n\tinet 10.0.0.2\n", "a4:83:e7:01:02:03"},
      {"\tether a4:83:e7:01:02:03 \r", "a4:83:e7:01:02:03"},
      {"ether   spaced  \n", "spaced"},
      {"ether first\nether second\n", "first"},
      {"ether not-a-mac-at-all\n", "not-a-mac-at-all"},
      {"\tETHER a4:83:e7:01:02:03\n", std::nullopt},
      {"media: ether a4:83:e7:01:02:03\n", std::nullopt},
      {"\tether\ta4:83:e7:01:02:03\n", std::nullopt},
      {"\tether \n", std::nullopt},
      {"", std::nullopt},
  };
  // The nullopt cases show that the prefix must be lower case, at the very start of the trimmed
  // line and followed by a space, and that a line trimming down to ether alone does not count.
  for (const auto& c : cases) EXPECT_EQ(ether_address(c.output), c.mac) << c.output;
}

TEST(Fingerprint, Sha256OfNameAndMac) {
  // sha256("Studioa4:83:e7:01:02:03"), the 23-byte text.
  EXPECT_EQ(fingerprint_of("Studio", "a4:83:e7:01:02:03"),
            "3d84be6af41f73b148e463ce56be9db7beebf24853346425f00ec10c2459aee2");
  // An empty name hashes the MAC alone.
  EXPECT_EQ(fingerprint_of("", "a4:83:e7:01:02:03"), "f8331ceef1a382cf2a06c797378ec4c5c2d4888e6d1be5edac7cd7eb40319dd8");
}

}  // namespace
}  // namespace korvane::plugins::device
