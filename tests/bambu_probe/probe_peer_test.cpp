/*
 * Runs probe_printer against local TLS servers that present certificates from a test PKI. A good
 * chain gives the certificate's serial and its model code, or nullopt for an unlisted prefix.
 * Refused chains give a NotBambu error with an exact message. World builds every key and
 * certificate once per suite. Each case starts a TlsServer with World::serve arguments and probes
 * it with a 10 s limit, and a last test runs sixteen probes side by side on a thread pool.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "korvane-bambu/probe.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProbeError::Kind;
using test::Bytes;
using test::Pki;

using test::kCaExtensions;
using test::kLeafExtensions;
using test::TlsServer;

// Members initialize in declaration order, so each key and issuing certificate exists before any
// certificate that uses it. Reordering them would break issuance.
struct World {
  Pki pki;
  fs::path root_key = pki.key("root", "P-256");
  fs::path other_key = pki.key("other", "P-256");
  fs::path inter_key = pki.key("inter", "P-256");
  fs::path leaf_key = pki.key("leaf", "P-256");
  fs::path root = pki.root("root", root_key, "/C=CN/O=Korvane Test/CN=Test Root");
  fs::path other_root = pki.root("other-root", other_key, "/CN=Other Root");
  fs::path inter = pki.issue("inter", inter_key, "/CN=Test Intermediate", root, root_key, kCaExtensions);
  fs::path p1s = pki.issue("p1s", leaf_key, "/CN=01P00A391800001", inter, inter_key, kLeafExtensions);
  // Issued straight by the root with no extension argument. It is the "version 1" case below.
  fs::path x1c_v1 = pki.issue("x1c-v1", leaf_key, "/CN=00M09A350100123", root, root_key);
  fs::path unlisted = pki.issue("unlisted", leaf_key, "/CN=ZZZ00A391800001", inter, inter_key, kLeafExtensions);
  fs::path no_cn = pki.issue("no-cn", leaf_key, "/O=Printer", inter, inter_key, kLeafExtensions);
  fs::path stranger = pki.issue("stranger", leaf_key, "/CN=01P00A391800001", other_root, other_key, kLeafExtensions);
  // The leaf's key usage allows only certificate signing.
  fs::path cert_sign_only = pki.issue("cert-sign-only", leaf_key, "/CN=01P00A391800001", inter, inter_key,
                                      "keyUsage = critical,keyCertSign");
  fs::path rsa1024_key = pki.key("rsa1024", "RSA-1024");
  fs::path rsa_key = pki.key("rsa", "RSA-2048");
  fs::path rsa_cert_sign_only = pki.issue("rsa-cert-sign-only", rsa_key, "/CN=01P00A391800001", inter, inter_key,
                                          "keyUsage = critical,keyCertSign");
  fs::path rsa1024 = pki.issue("rsa1024", rsa1024_key, "/CN=01P00A391800001", inter, inter_key, kLeafExtensions);
  // Only the root's DER goes into roots(). The intermediate has to come from the server's chain.
  Bytes root_der = pki.der(root);

  RootCerts roots() const { return RootCerts{root_der}; }
  // Builds the server's arguments: certificate, key (the leaf key unless one is given) and the
  // intermediate as chain. Extra arguments go after the defaults.
  std::vector<std::string> serve(const fs::path& cert, std::vector<std::string> extra = {},
                                 const fs::path& key = {}) const {
    // Security level 0: the server agrees to use a small key at all.
    std::vector<std::string> args{"-cert", cert, "-key", key.empty() ? leaf_key : key, "-cert_chain", inter,
                                  "-cipher", "DEFAULT:@SECLEVEL=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

class ProbePeer : public ::testing::Test {
 protected:
  // The world is built once and shared by every test in the suite, then deleted in
  // TearDownTestSuite.
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // Runs a single probe on its own io_context until it finishes, then reads the future.
  static ProbeResult probe(const std::string& host, RootCerts roots) {
    asio::io_context io;
    auto result = asio::co_spawn(io, probe_printer(host, 10s, std::move(roots)), asio::use_future);
    io.run();
    return result.get();
  }
  static World* world;
};
World* ProbePeer::world = nullptr;

TEST_F(ProbePeer, AGoodChainGivesTheSerialAndItsModelCode) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    ProbeInfo expected;
  };
  const Case cases[] = {
      {"version 3 through an intermediate, TLS 1.3", world->serve(world->p1s, {"-tls1_3"}),
       {"01P00A391800001", "C12"}},
      {"version 3 through an intermediate, TLS 1.2", world->serve(world->p1s, {"-tls1_2"}),
       {"01P00A391800001", "C12"}},
      {"version 1 issued by the root", world->serve(world->x1c_v1), {"00M09A350100123", "BL-P001"}},
      {"a serial prefix the model table does not list", world->serve(world->unlisted),
       {"ZZZ00A391800001", std::nullopt}},
      {"key usage for certificate signing only, TLS 1.3", world->serve(world->cert_sign_only, {"-tls1_3"}),
       {"01P00A391800001", "C12"}},
      // A TLS 1.2 server does not sign with such an ECDSA key itself.
      {"key usage for certificate signing only, RSA, TLS 1.2",
       world->serve(world->rsa_cert_sign_only, {"-tls1_2"}, world->rsa_key), {"01P00A391800001", "C12"}},
  };
  for (const Case& c : cases) {
    TlsServer server(c.server);
    const ProbeResult result = probe(server.host(), world->roots());
    ASSERT_TRUE(std::holds_alternative<ProbeInfo>(result))
        << c.name << ": " << std::get<ProbeError>(result).message;
    EXPECT_EQ(std::get<ProbeInfo>(result), c.expected) << c.name;
  }
}

TEST_F(ProbePeer, ARefusedCertificateIsNotBambu) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    RootCerts roots;
    std::string message;
  };
  // In the vendor's-roots case, bambu_root_certs() does not include the test root, so the issuer
  // lookup fails.
  const Case cases[] = {
      {"another authority", world->serve(world->stranger), world->roots(),
       "сертификат принтера не прошёл проверку: unable to get local issuer certificate"},
      {"the vendor's roots", world->serve(world->p1s), bambu_root_certs(),
       "сертификат принтера не прошёл проверку: unable to get local issuer certificate"},
      {"no common name", world->serve(world->no_cn), world->roots(), "в сертификате принтера нет CN"},
      {"an RSA key under 2048 bits, TLS 1.3", world->serve(world->rsa1024, {"-tls1_3"}, world->rsa1024_key),
       world->roots(), "invalid peer certificate: certificate signature failure"},
      {"an RSA key under 2048 bits, TLS 1.2", world->serve(world->rsa1024, {"-tls1_2"}, world->rsa1024_key),
       world->roots(), "invalid peer certificate: certificate signature failure"},
  };
  for (const Case& c : cases) {
    TlsServer server(c.server);
    // Each refusal must match both the kind and the exact message.
    EXPECT_EQ(probe(server.host(), c.roots), ProbeResult(ProbeError{Kind::NotBambu, c.message})) << c.name;
  }
}

// The sixteen probes alternate between the good server and the foreign one on a four-thread
// runtime. Even indices expect the serial and model, odd ones a refusal.
TEST_F(ProbePeer, ProbesRunSideBySideOnAThreadPool) {
  TlsServer good(world->serve(world->p1s));
  TlsServer foreign(world->serve(world->stranger));
  base::Runtime runtime(4, 1);
  std::vector<std::future<ProbeResult>> results;
  for (int i = 0; i < 16; ++i) {
    const std::string host = i % 2 == 0 ? good.host() : foreign.host();
    results.push_back(asio::co_spawn(runtime.executor(), probe_printer(host, 10s, world->roots()), asio::use_future));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ProbeResult result = results[i].get();
    if (i % 2 == 0) {
      EXPECT_EQ(result, ProbeResult(ProbeInfo{"01P00A391800001", "C12"})) << i;
    } else {
      ASSERT_TRUE(std::holds_alternative<ProbeError>(result)) << i;
      EXPECT_EQ(std::get<ProbeError>(result).kind, Kind::NotBambu) << i;
    }
  }
  // Shutdown comes only after every future has been read.
  runtime.shutdown();
}

}  // namespace
}  // namespace korvane::bambu
