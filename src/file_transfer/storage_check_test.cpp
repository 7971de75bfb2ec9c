/*
 * Tests the argument checks that storage fetching runs before any request: the https-only URL
 * check, the SHA-256 text normalisation and the hex encoding of a digest.
 */
#include <gtest/gtest.h>

#include "file_transfer/storage_fetch.h"

using namespace korvane::hub::transfer;

namespace {

// Sixty-four lower-case hex digits, so normalisation returns them unchanged.
const std::string kZeros(64, '0');

TEST(StorageUrl, OnlyHttpsPasses) {
  EXPECT_TRUE(check_storage_url("https://storage.example/a/b?x=1").ok());
  // Passing here relies on the parsed scheme being compared as "https" even when written in upper
  // case.
  EXPECT_TRUE(check_storage_url("HTTPS://storage.example:8443/a").ok());
  EXPECT_EQ(check_storage_url("http://storage.example/a").error(), "Storage URL is not https");
  EXPECT_EQ(check_storage_url("ftp://storage.example/a").error(), "Storage URL is not https");
  auto relative = check_storage_url("/a/b");
  ASSERT_FALSE(relative.ok());
  // rfind at position 0 checks only the prefix; the text after it comes from the URL parser.
  EXPECT_EQ(relative.error().rfind("Invalid storage URL: ", 0), 0u) << relative.error();
  EXPECT_EQ(check_storage_url("https://").error().rfind("Invalid storage URL: ", 0), 0u);
}

TEST(Sha256Argument, NormalisesCaseAndRefusesOthers) {
  const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  EXPECT_EQ(*normalize_sha256(upper), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*normalize_sha256(kZeros), kZeros);
  // Lengths 63 and 65, a non-hex "g", empty text, a leading space and a trailing non-ASCII byte
  // each fail.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), kZeros.substr(1) + "g", std::string(),
                          " " + kZeros.substr(1), kZeros.substr(1) + "\xC3"}) {
    auto r = normalize_sha256(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid SHA-256: " + bad);
  }
}

TEST(Sha256Argument, KeepsTheTextAsPassedInTheMessage) {
  // The message keeps the original case, "ABC" and not "abc".
  EXPECT_EQ(normalize_sha256("ABC").error(), "Invalid SHA-256: ABC");
}

TEST(HexDigest, TwoSmallDigitsPerByteHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // 0xa0 gives "a0" and 0x0f gives "0f": the high nibble is written first, each byte as two
  // lower-case digits.
  EXPECT_EQ(hex_digest(bytes, 4), "000fa0ff");
}

}  // namespace
