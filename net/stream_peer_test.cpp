// Request bodies streamed from a source: of known length, of unknown length (chunked), with
// pauses, and sources that fail or do not match their declared length.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "net/peer_support.h"

using namespace korvane;
using namespace korvane::net;
using namespace korvane::net::testing;
using Json = nlohmann::json;

namespace {

struct Streams : ::testing::Test {
  void SetUp() override { ASSERT_NE(server.port(), 0); }
  Engine engine;
  TestServer server{"server"};
};

Json header(const Json& echo, std::string_view name) {
  for (const auto& p : echo["headers"])
    if (p[0].get<std::string>() == name) return p[1];
  return nullptr;
}

}  // namespace

TEST_F(Streams, KnownAndUnknownLengthsWithPauses) {
  for (bool known : {true, false}) {
    auto source = std::make_shared<ScriptedSource>();
    auto r = get(server.url("/echo"));
    r.method = known ? "PUT" : "POST";
    r.source = source;
    std::string expected;
    std::vector<std::string> pieces;
    for (int i = 0; i < 20; ++i) pieces.push_back(std::string(7000 + i, static_cast<char>('a' + i)));
    for (const auto& p : pieces) expected += p;
    if (known) r.source_length = expected.size();
    // The body arrives while the request is already under way.
    auto sending = asio::co_spawn(engine.rt.executor(), engine.client->send(r), asio::use_future);
    for (const auto& p : pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      source->push(p);
    }
    source->end();
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto sent = sending.get();
    ASSERT_TRUE(sent.ok()) << sent.error.message;
    auto e = Json::parse(engine.run(body_text(*sent.response)));
    EXPECT_EQ(e["method"], r.method);
    EXPECT_EQ(e["body"], expected) << known;
    EXPECT_EQ(e["chunked"], !known);
    EXPECT_EQ(header(e, "Content-Length"), known ? Json(std::to_string(expected.size())) : Json(nullptr));
    EXPECT_GT(source->pauses(), 0u);
    EXPECT_TRUE(source->detached());
  }
}

TEST_F(Streams, ABodyThatFailsOrBreaksItsLengthFailsTheRequest) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    std::vector<std::string> pieces;
    std::optional<std::string> failure;
    std::string message;
  } cases[] = {
      {"source failure", std::nullopt, {"part"}, "the file could not be read", "the file could not be read"},
      {"short", 10, {"12345"}, std::nullopt, "the request body ended after 5 of the declared 10 bytes"},
      {"long", 4, {"12345"}, std::nullopt, "the request body is longer than the declared 4 bytes"},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource>();
    for (const auto& p : c.pieces) source->push(p);
    if (c.failure) source->fail(*c.failure);
    else source->end();
    auto r = get(server.url("/echo"));
    r.method = "PUT";
    r.source = source;
    r.source_length = c.declared;
    auto sent = engine.send(r);
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error.kind, ErrorKind::Body) << c.name;
    EXPECT_EQ(sent.error.message, c.message) << c.name;
    EXPECT_TRUE(source->detached()) << c.name;
  }
}

TEST_F(Streams, AnEmptySourceOfUnknownLength) {
  auto source = std::make_shared<ScriptedSource>();
  source->end();
  auto r = get(server.url("/echo"));
  r.method = "PUT";
  r.source = source;
  auto sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  auto e = Json::parse(engine.run(body_text(*sent.response)));
  EXPECT_EQ(e["body"], "");
  EXPECT_EQ(e["chunked"], true);
}
