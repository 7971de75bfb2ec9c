/*
 * Tests the client TLS configurations against a real openssl s_server, using keys and certificates
 * from one shared test authority built per suite. Each case starts its own server, builds a fresh
 * configuration and handshakes over loopback. It then checks the handshake error, the certificate
 * refusal stored on the connection and the display text. The cases cover which printers a saved
 * serial accepts, key usage, RSA key size, the probe's CN cell, the parameters offered, and a
 * stream that outlives its configuration.
 */
#include "korvane-bambu/tls.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::Bytes;
using test::Pki;

constexpr const char* kSerial = "01P00A391800001";
constexpr const char* kLeafSubject = "/CN=01P00A391800001";
using test::kCaExtensions;
using test::kLeafExtensions;
using test::TlsServer;

// The outcome of one handshake: the error, any certificate refusal, and the display text when it
// failed.
struct Handshake {
  boost::system::error_code error;
  std::optional<std::string> refusal;
  std::string text;
};

Handshake handshake_with(asio::ssl::stream<asio::ip::tcp::socket>& stream, std::uint16_t port) {
  Handshake out;
  // The handshake runs only if the connection succeeded, but the refusal is read either way.
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, out.error);
  if (!out.error) stream.handshake(asio::ssl::stream_base::client, out.error);
  out.refusal = certificate_refusal(stream.native_handle());
  // Text is filled only on failure, so a completed handshake leaves it empty.
  if (out.error) out.text = handshake_error_text(stream.native_handle(), out.error);
  return out;
}

// The stream dies on return, so only what handshake_with copied out can be checked afterwards.
Handshake handshake(const ClientConfig& config, std::uint16_t port) {
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, config.context());
  return handshake_with(stream, port);
}

struct World {
  Pki pki;
  // Members are initialized in declaration order, so pki exists before any key and each key before
  // the certificates that use it.
  fs::path root_key = pki.key("root", "P-256");
  fs::path other_key = pki.key("other", "P-256");
  fs::path inter_key = pki.key("inter", "P-256");
  fs::path leaf_key = pki.key("leaf", "P-256");
  fs::path root = pki.root("root", root_key, "/C=CN/O=Korvane Test/CN=Test Root");
  // Not among roots(), so anything issued under it is refused as a stranger.
  fs::path other_root = pki.root("other-root", other_key, "/CN=Other Root");
  fs::path inter = pki.issue("inter", inter_key, "/CN=Test Intermediate", root, root_key, kCaExtensions);
  fs::path v3_leaf = pki.issue("v3-leaf", leaf_key, kLeafSubject, inter, inter_key, kLeafExtensions);
  // No extension lines, so issue makes a version 1 certificate directly under the root.
  fs::path v1_leaf = pki.issue("v1-leaf", leaf_key, kLeafSubject, root, root_key);
  fs::path stranger = pki.issue("stranger", leaf_key, kLeafSubject, other_root, other_key,
                                kLeafExtensions);
  // Key usage for certificate signing only, and no extended key usage.
  fs::path cert_sign_leaf = pki.issue("cert-sign-leaf", leaf_key, kLeafSubject, root, root_key,
                                      "keyUsage = critical,keyCertSign");
  fs::path rsa2048_key = pki.key("rsa2048", "RSA-2048");
  fs::path rsa1024_key = pki.key("rsa1024", "RSA-1024");
  fs::path rsa_cert_sign_leaf = pki.issue("rsa-cert-sign-leaf", rsa2048_key, kLeafSubject, root, root_key,
                                          "keyUsage = critical,keyCertSign");
  fs::path rsa2048_leaf = pki.issue("rsa2048-leaf", rsa2048_key, kLeafSubject, root, root_key, kLeafExtensions);
  fs::path rsa1024_leaf = pki.issue("rsa1024-leaf", rsa1024_key, kLeafSubject, root, root_key, kLeafExtensions);
  Bytes root_der = pki.der(root);

  // Trusts only the test root; the intermediate must come from the server.
  RootCerts roots() const { return RootCerts{root_der}; }
  std::vector<std::string> serve(const fs::path& cert, std::vector<std::string> extra = {}) const {
    return serve_with(cert, leaf_key, std::move(extra));
  }
  // The security level goes down to 0 so that the server agrees to use a small key at all.
  std::vector<std::string> serve_with(const fs::path& cert, const fs::path& key,
                                      std::vector<std::string> extra = {}) const {
    // Every server uses leaf_key unless serve_with names another key, which must match cert.
    std::vector<std::string> args{"-cert", cert, "-key", key, "-cipher", "DEFAULT:@SECLEVEL=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

class Tls : public ::testing::Test {
 protected:
  // The World is built once per suite because every key and certificate costs openssl runs; tests
  // only read it.
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static World* world;
};
World* Tls::world = nullptr;

TEST_F(Tls, KnownAcceptsOnlyTheExpectedPrinter) {
  const World& w = *world;
  // The intermediate's path, passed to s_server as the chain sent after the leaf.
  const std::string chain = w.inter;
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string serial;
    std::string refusal;  // empty: the handshake completes
  };
  const Case cases[] = {
      {"version 3 through an intermediate, TLS 1.3",
       w.serve(w.v3_leaf, {"-cert_chain", chain, "-tls1_3"}), kSerial, ""},
      {"version 3 through an intermediate, TLS 1.2",
       w.serve(w.v3_leaf, {"-cert_chain", chain, "-tls1_2"}), kSerial, ""},
      {"version 1 issued by the root", w.serve(w.v1_leaf), kSerial, ""},
      {"another serial", w.serve(w.v3_leaf, {"-cert_chain", chain}), "01P00A391800002",
       "сертификат принадлежит 01P00A391800001, а ждали 01P00A391800002"},
      {"intermediate not sent", w.serve(w.v3_leaf), kSerial,
       "сертификат принтера не прошёл проверку: unable to get local issuer certificate"},
      {"another authority", w.serve(w.stranger), kSerial,
       "сертификат принтера не прошёл проверку: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    // A new server and configuration per case, so no session or refusal carries over between
    // cases.
    TlsServer server(c.server);
    auto config = tls_config_known(c.serial, w.roots());
    ASSERT_TRUE(config) << config.error();
    const Handshake result = handshake(**config, server.port());
    if (c.refusal.empty()) {
      EXPECT_FALSE(result.error) << c.name << ": " << result.error.message();
      EXPECT_FALSE(result.refusal.has_value()) << c.name;
    } else {
      EXPECT_TRUE(result.error) << c.name;
      EXPECT_EQ(result.refusal, c.refusal) << c.name;
      // A certificate refusal always appears in the text with the "unexpected error: " prefix.
      EXPECT_EQ(result.text, "unexpected error: " + c.refusal) << c.name;
    }
  }
}

TEST_F(Tls, ExtendedKeyUsageIsTheOnlyUsageRule) {
  const World& w = *world;
  // Leaves whose key usage allows certificate signing only. (A TLS 1.2 server does not sign with
  // such an ECDSA key itself, so that version is shown with RSA.)
  struct Case {
    const char* name;
    std::vector<std::string> server;
  };
  const Case cases[] = {
      {"ECDSA, TLS 1.3", w.serve(w.cert_sign_leaf, {"-tls1_3"})},
      {"RSA, TLS 1.3", w.serve_with(w.rsa_cert_sign_leaf, w.rsa2048_key, {"-tls1_3"})},
      {"RSA, TLS 1.2", w.serve_with(w.rsa_cert_sign_leaf, w.rsa2048_key, {"-tls1_2"})},
  };
  for (const Case& c : cases) {
    TlsServer server(c.server);
    auto config = tls_config_known(kSerial, w.roots());
    ASSERT_TRUE(config) << config.error();
    // These leaves only allow certificate signing, yet every case is expected to complete with no
    // refusal.
    const Handshake result = handshake(**config, server.port());
    EXPECT_FALSE(result.error) << c.name << ": " << result.text;
    EXPECT_FALSE(result.refusal.has_value()) << c.name << ": " << result.refusal.value_or("");
  }
}

TEST_F(Tls, TheHandshakeKeyIsHeldToTheSignatureTable) {
  const World& w = *world;
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string text;  // empty: the handshake completes
  };
  // The text expected when the 1024-bit key is refused, with no prefix, being a key refusal.
  const std::string too_small = "invalid peer certificate: certificate signature failure";
  const Case cases[] = {
      {"RSA 2048, TLS 1.3", w.serve_with(w.rsa2048_leaf, w.rsa2048_key, {"-tls1_3"}), ""},
      {"RSA 2048, TLS 1.2", w.serve_with(w.rsa2048_leaf, w.rsa2048_key, {"-tls1_2"}), ""},
      {"RSA 1024, TLS 1.3", w.serve_with(w.rsa1024_leaf, w.rsa1024_key, {"-tls1_3"}), too_small},
      {"RSA 1024, TLS 1.2", w.serve_with(w.rsa1024_leaf, w.rsa1024_key, {"-tls1_2"}), too_small},
  };
  for (const Case& c : cases) {
    TlsServer server(c.server);
    auto config = tls_config_known(kSerial, w.roots());
    ASSERT_TRUE(config) << config.error();
    asio::io_context io;
    // The stream is kept here rather than in handshake(), so its connection can still be asked for
    // the key refusal afterwards.
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, (*config)->context());
    const Handshake result = handshake_with(stream, server.port());
    // The certificate itself is the printer's; only its key may not sign.
    EXPECT_FALSE(result.refusal.has_value()) << c.name;
    if (c.text.empty()) {
      EXPECT_FALSE(result.error) << c.name << ": " << result.text;
      EXPECT_FALSE(handshake_key_refusal(stream.native_handle()).has_value()) << c.name;
    } else {
      EXPECT_TRUE(result.error) << c.name;
      EXPECT_EQ(result.text, c.text) << c.name;
      EXPECT_EQ(handshake_key_refusal(stream.native_handle()), c.text) << c.name;
    }
  }
}

TEST_F(Tls, ProbeHandsTheSerialBack) {
  TlsServer server(world->serve(world->v3_leaf, {"-cert_chain", world->inter}));
  auto probe = tls_config_probe(world->roots());
  ASSERT_TRUE(probe) << probe.error();
  const Handshake result = handshake(*probe->config, server.port());
  EXPECT_FALSE(result.error) << result.error.message();
  // The cell holds nothing until the handshake has judged the certificate, then either the CN or
  // the refusal.
  const auto outcome = probe->verified_cn->get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  EXPECT_EQ(outcome->value(), kSerial);
}

TEST_F(Tls, ProbeKeepsTheRefusalOfAStranger) {
  TlsServer server(world->serve(world->stranger));
  auto probe = tls_config_probe(world->roots());
  ASSERT_TRUE(probe) << probe.error();
  const Handshake result = handshake(*probe->config, server.port());
  EXPECT_TRUE(result.error);
  const auto outcome = probe->verified_cn->get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(),
            "сертификат принтера не прошёл проверку: unable to get local issuer certificate");
  // The same refusal text is both in the cell and on the connection.
  EXPECT_EQ(result.refusal, outcome->error());
}

TEST_F(Tls, OffersOnlyItsVersionsSuitesGroupsAndSignatureSchemes) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    bool completes;
  };
  const Case cases[] = {
      {"TLS 1.2 suite offered", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {"TLS 1.2 suite not offered", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}, false},
      {"TLS 1.3 suite offered", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true},
      {"TLS 1.3 suite not offered", {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}, false},
      {"group offered", {"-groups", "P-384"}, true},
      {"group not offered", {"-groups", "P-521"}, false},
      {"signature scheme offered", {"-tls1_2", "-sigalgs", "ECDSA+SHA384"}, true},
      {"signature scheme not offered", {"-tls1_2", "-sigalgs", "ECDSA+SHA512"}, false},
  };
  for (const Case& c : cases) {
    // Each server is limited to one value; the handshake completes only when the client offers
    // that value.
    TlsServer server(world->serve(world->v1_leaf, c.server));
    auto config = tls_config_known(kSerial, world->roots());
    ASSERT_TRUE(config) << config.error();
    const Handshake result = handshake(**config, server.port());
    EXPECT_EQ(!result.error, c.completes) << c.name << ": " << result.error.message();
    EXPECT_FALSE(result.refusal.has_value()) << c.name;
  }
}

TEST_F(Tls, AStreamMayOutliveItsConfiguration) {
  TlsServer server(world->serve(world->v1_leaf));
  asio::io_context io;
  auto config = tls_config_known(kSerial, world->roots());
  ASSERT_TRUE(config) << config.error();
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, (*config)->context());
  // Drops the ClientConfig while the stream still holds its connection; the handshake relies on
  // the context and its verifier staying alive through that connection.
  config = base::err("dropped");  // the last reference to the configuration goes
  const Handshake result = handshake_with(stream, server.port());
  EXPECT_FALSE(result.error) << result.error.message();
}

}  // namespace
}  // namespace korvane::bambu
