/*
 * Checks that the built-in trust roots are the three expected certificates, in the expected order.
 * One test parses each DER with OpenSSL and compares its size and subject. The other compares each
 * root byte for byte with the DER read from the matching PEM file in the source tree. subject_of
 * renders a DER as a one-line subject with a self-issued marker, so a wrong, reordered or
 * truncated root fails as a readable mismatch.
 */
#include "korvane-bambu/roots.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/test_support.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

std::string subject_of(Der der) {
  const unsigned char* in = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &in, static_cast<long>(der.size())),
                                                 X509_free);
  // d2i_X509 advances `in` past the bytes it consumed, so a certificate followed by extra bytes
  // also yields "unparsed", not just one that fails to decode.
  if (!x || in != der.data() + der.size()) return "unparsed";
  char line[256];
  // The output is truncated to the 256-byte buffer; the expected subjects are far shorter.
  X509_NAME_oneline(X509_get_subject_name(x.get()), line, sizeof line);
  const unsigned char* subject = nullptr;
  const unsigned char* issuer = nullptr;
  std::size_t subject_size = 0;
  std::size_t issuer_size = 0;
  X509_NAME_get0_der(X509_get_subject_name(x.get()), &subject, &subject_size);
  X509_NAME_get0_der(X509_get_issuer_name(x.get()), &issuer, &issuer_size);
  // Self-issued here means the DER encodings of the subject and issuer names are byte-equal; the
  // signature is not checked.
  const bool self_issued = std::string_view(reinterpret_cast<const char*>(subject), subject_size) ==
                           std::string_view(reinterpret_cast<const char*>(issuer), issuer_size);
  return std::string(line) + (self_issued ? " (self-issued)" : "");
}

TEST(BambuRootCerts, AreTheThreeVendorRootsInTableOrder) {
  const RootCerts roots = bambu_root_certs();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].size(), 873u);
  EXPECT_EQ(roots[1].size(), 1411u);
  EXPECT_EQ(roots[2].size(), 503u);
  EXPECT_EQ(subject_of(roots[0]), "/C=CN/O=BBL Technologies Co., Ltd/CN=BBL CA (self-issued)");
  EXPECT_EQ(subject_of(roots[1]), "/C=CN/O=BBL Technologies Co. Ltd/CN=BBL CA2 RSA (self-issued)");
  EXPECT_EQ(subject_of(roots[2]), "/C=CN/O=BBL Technologies Co. Ltd/CN=BBL CA2 ECC (self-issued)");
}

TEST(BambuRootCerts, AreExactlyTheBytesOfTheShippedPemFiles) {
  const auto source = base::testing::source_dir();
  ASSERT_FALSE(source.empty());
  const std::string data = (source / "libs/korvane-bambu/data/").string();
  const RootCerts roots = bambu_root_certs();
  ASSERT_EQ(roots.size(), 3u);
  const char* files[] = {"1-bbl-ca.pem", "2-bbl-ca2-rsa.pem", "3-bbl-ca2-ecc.pem"};
  for (std::size_t i = 0; i < 3; ++i) {
    const test::Bytes expected = test::Pki::der(data + files[i]);
    EXPECT_EQ(test::Bytes(roots[i].begin(), roots[i].end()), expected) << files[i];
  }
}

}  // namespace
}  // namespace korvane::bambu
