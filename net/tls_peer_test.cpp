// TLS against loopback servers holding certificates of a per-run test authority: the test CA is
// injected, names are verified, and nothing else is trusted instead.
#include <nlohmann/json.hpp>

#include "net/peer_support.h"

using namespace korvane;
using namespace korvane::net;
using namespace korvane::net::testing;

namespace {

struct Tls : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(pki.ok()) << "openssl could not make the test authority"; }
  Engine engine;
  TestPki pki;
};

}  // namespace

TEST_F(Tls, TheTestAuthorityIsTrustedWhenInjected) {
  TestServer server("secure", pki.cert("good"), pki.key("good"));
  server.tls();
  ASSERT_NE(server.port(), 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = get(server.url("/echo", host));
    r.options.ca_file = pki.ca();
    r.method = "POST";
    r.body = "over tls";
    auto sent = engine.send(r);
    ASSERT_TRUE(sent.ok()) << host << ": " << sent.error.message;
    auto echo = nlohmann::json::parse(engine.run(body_text(*sent.response)));
    EXPECT_EQ(echo["body"], "over tls") << host;
    EXPECT_EQ(echo["server"], "secure") << host;
  }
}

TEST_F(Tls, AWrongNameOrAnUnknownAuthorityIsRefused) {
  TestServer wrong("wrong", pki.cert("wrong"), pki.key("wrong"));
  wrong.tls();
  TestServer good("good", pki.cert("good"), pki.key("good"));
  good.tls();
  ASSERT_NE(wrong.port(), 0);
  ASSERT_NE(good.port(), 0);

  auto r = get(wrong.url("/echo"));
  r.options.ca_file = pki.ca();
  auto sent = engine.send(r);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Transport);
  EXPECT_NE(sent.error.message.find("127.0.0.1"), std::string::npos) << sent.error.message;

  // The system's store does not know the test authority.
  sent = engine.send(get(good.url("/echo")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Transport);
  EXPECT_FALSE(sent.error.message.empty());

  // Nor does another authority's file.
  TestPki other;
  ASSERT_TRUE(other.ok());
  r = get(good.url("/echo"));
  r.options.ca_file = other.ca();
  EXPECT_FALSE(engine.send(r).ok());
}

TEST_F(Tls, AStreamOfUnknownLengthGoesChunkedOverTls) {
  TestServer server("secure", pki.cert("good"), pki.key("good"));
  server.tls();
  ASSERT_NE(server.port(), 0);
  auto source = std::make_shared<ScriptedSource>();
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    std::string piece(16384, static_cast<char>('A' + i % 26));
    expected += piece;
    source->push(std::move(piece));
  }
  source->end();
  auto r = get(server.url("/echo"));
  r.method = "PUT";
  r.source = source;
  r.options.ca_file = pki.ca();
  r.options.limits.total = std::chrono::seconds(1800);
  auto sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  auto echo = nlohmann::json::parse(engine.run(body_text(*sent.response)));
  EXPECT_EQ(echo["chunked"], true);
  EXPECT_EQ(echo["body"].get<std::string>().size(), expected.size());
  EXPECT_EQ(echo["body"], expected);
}
