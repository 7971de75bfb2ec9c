// One exchange against the loopback test server: what goes on the wire, the reply head and body,
// back-pressure, gzip, body caps, Set-Cookie and the proxy policy.
#include <set>

#include <nlohmann/json.hpp>

#include "net/peer_support.h"

using namespace korvane;
using namespace korvane::net;
using namespace korvane::net::testing;
using Json = nlohmann::json;

namespace {

// Each test gets its own engine and its own loopback server named "first", which the proxy test
// tells apart from the proxy by the echo's "server" field. A port of 0 means the server never came
// up, so every test stops there.
struct Exchange : ::testing::Test {
  void SetUp() override { ASSERT_NE(server.port(), 0) << "python3 did not start"; }

  // Sends and reads the whole body.
  std::pair<SendResult, std::string> fetch(Request r) {
    // A failed send comes back with an empty body. Otherwise body_text reads the rest; on a body
    // error it yields "error: " and the message instead of the bytes, as the body-cap test relies
    // on.
    auto sent = engine.send(std::move(r));
    if (!sent.ok()) return {std::move(sent), ""};
    auto body = engine.run(body_text(*sent.response));
    return {std::move(sent), body};
  }
  // A failed send records a non-fatal failure and returns a null Json, so the caller's checks fail
  // one by one instead of parsing an empty body.
  Json echo(Request r) {
    auto [sent, body] = fetch(std::move(r));
    EXPECT_TRUE(sent.ok()) << sent.error.message;
    return sent.ok() ? Json::parse(body) : Json();
  }

  Engine engine;
  TestServer server{"first"};
};

// Looks through the echo's list of [name, value] pairs for an exact, case-sensitive name and
// returns the first match. It returns JSON null when the header was not sent, which the tests
// compare against nullptr.
Json header(const Json& echo, std::string_view name) {
  for (const auto& p : echo["headers"])
    if (p[0].get<std::string>() == name) return p[1];
  return nullptr;
}

}  // namespace

TEST_F(Exchange, SendsExactlyTheCallersHeadersAndBody) {
  // The fragment is dropped by wire_url before the URL reaches the library, so the server sees
  // only "/echo?x=1".
  auto r = get(server.url("/echo?x=1#frag"));
  r.method = "POST";
  // X-Empty goes out as "X-Empty;", which sends an empty value. Host, Content-Length,
  // Transfer-Encoding and Expect are framing headers: the checks below expect them replaced by the
  // engine's own values or left out.
  r.headers = {{"X-Token", "abc"}, {"Content-Type", "text/plain"}, {"X-Empty", ""},
               {"Host", "printer.example"}, {"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"}};
  // The explicit length keeps the NUL. The echo maps each body byte to one character, so 0xff
  // comes back as the two UTF-8 bytes of U+00FF, five bytes in all.
  r.body = std::string("hi\0\xff", 4);
  auto e = echo(r);
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["path"], "/echo?x=1");
  EXPECT_EQ(e["body"], std::string("hi\0\xc3\xbf", 5));
  // A body of known size is sent with CURLOPT_INFILESIZE_LARGE set, so it carries Content-Length 4
  // rather than chunked framing.
  EXPECT_EQ(e["chunked"], false);
  EXPECT_EQ(header(e, "X-Token"), "abc");
  EXPECT_EQ(header(e, "X-Empty"), "");
  EXPECT_EQ(header(e, "Content-Type"), "text/plain");
  // Framing is the engine's; nothing else is added.
  EXPECT_EQ(header(e, "Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(header(e, "Content-Length"), "4");
  EXPECT_EQ(header(e, "Transfer-Encoding"), nullptr);
  // configure adds empty "Accept:" and "Expect:" lines to keep the library's defaults off, and
  // Accept-Encoding comes only with options.gzip.
  for (const char* absent : {"Expect", "Accept", "User-Agent", "Accept-Encoding", "Cookie"})
    EXPECT_EQ(header(e, absent), nullptr) << absent;

  // An empty body still has its length; no body has none; HEAD sends none.
  auto empty = get(server.url("/echo"));
  empty.method = "PUT";
  // An empty body is still a body, so configure uploads it with size 0 and the server sees
  // Content-Length 0.
  empty.body = "";
  auto put = echo(empty);
  EXPECT_EQ(header(put, "Content-Length"), "0");
  auto del = get(server.url("/echo"));
  // With no body, configure takes the HTTPGET path and only renames the method, so no length
  // header is sent.
  del.method = "DELETE";
  auto deleted = echo(del);
  EXPECT_EQ(deleted["method"], "DELETE");
  EXPECT_EQ(header(deleted, "Content-Length"), nullptr);
  auto head = get(server.url("/echo"));
  // HEAD sets CURLOPT_NOBODY, so the reply's body reads as empty even though the server announces
  // one.
  head.method = "HEAD";
  auto [sent, body] = fetch(head);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  EXPECT_EQ(sent.response->head().status, 200);
  EXPECT_EQ(body, "");
}

// The send completes once the head is in. Repeated headers stay separate and in order, while
// head.header() finds "Content-Type" by its lowercase name.
TEST_F(Exchange, AnswersTheHeadAsItArrived) {
  auto sent = engine.send(get(server.url("/echo")));
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  const auto& head = sent.response->head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "OK");
  EXPECT_EQ(head.url.href(), server.url("/echo"));
  std::vector<std::string> multi;
  for (const auto& [k, v] : head.headers)
    if (k == "X-Multi") multi.push_back(v);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(head.header("content-type"), "application/json");

  // A 404 is a successful send with that status: only transport-level failures are errors.
  auto missing = engine.send(get(server.url("/status?code=404")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.response->head().status, 404);
  EXPECT_EQ(missing.response->head().reason, "Not Found");
}

// Each request is refused with kind Invalid and an exact message; header values and names are
// checked for CR, LF and spaces.
TEST_F(Exchange, RefusesRequestsThatCannotGoOnTheWire) {
  struct Case {
    const char* name;
    Request request;
    std::string message;
  } cases[] = {
      {"header injection", [&] { auto r = get(server.url("/echo")); r.headers = {{"X-A", "1\r\nX-Injected: 1"}}; return r; }(),
       "invalid value for header X-A"},
      {"header name", [&] { auto r = get(server.url("/echo")); r.headers = {{"Bad Name", "1"}}; return r; }(),
       "invalid header name Bad Name"},
      {"method", [&] { auto r = get(server.url("/echo")); r.method = "GET /x"; return r; }(), "invalid HTTP method GET /x"},
      {"scheme", get("ftp://127.0.0.1/x"), "unsupported URL scheme ftp"},
      {"body twice", [&] { auto r = get(server.url("/echo")); r.body = "a"; r.source = std::make_shared<ScriptedSource>(); return r; }(),
       "a request has a body or a body source, not both"},
  };
  // Each case's request is moved into send, since the array is not read again.
  for (auto& c : cases) {
    auto sent = engine.send(std::move(c.request));
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error.kind, ErrorKind::Invalid) << c.name;
    EXPECT_EQ(sent.error.message, c.message) << c.name;
  }
}

// on_write pauses once buffered reaches unread_limit and resumes after take_locked brings it to
// half or less. Blocks of 1 MiB hold everything buffered, so a piece's size is what was buffered
// at that moment.
TEST_F(Exchange, BackPressureHoldsOnlyWhatTheReaderAllows) {
  // The extra 123 bytes keep the size off any block or limit boundary.
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 123;
  for (bool chunked : {false, true}) {
    auto r = get(server.url(fmt::format("/big?n={}{}", kSize, chunked ? "&chunked=1" : "")));
    // Blocks far larger than the limit: one piece is all that was buffered when it was taken.
    r.options.unread_limit = 64 * 1024;
    r.options.block_size = 1024 * 1024;
    auto sent = engine.send(std::move(r));
    ASSERT_TRUE(sent.ok()) << sent.error.message;
    std::string data;
    std::size_t largest = 0, reads = 0;
    for (;;) {
      // A slow reader at first: the transfer has time to run ahead, and must not.
      if (++reads < 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto piece = engine.run(sent.response->next());
      ASSERT_NE(piece.kind, Piece::Kind::Error) << piece.error->message;
      if (piece.kind == Piece::Kind::End) break;
      largest = std::max(largest, piece.data.size());
      data.append(piece.data.begin(), piece.data.end());
    }
    ASSERT_EQ(data.size(), kSize) << chunked;
    // The server's byte at offset i is i % 256, and every 4093rd byte is checked.
    for (std::size_t i = 0; i < data.size(); i += 4093) ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 256) << i;
    // Never more than the limit and one read of the library's (16 KiB by default).
    EXPECT_LE(largest, 64u * 1024 + 16 * 1024) << chunked;
    EXPECT_GE(largest, 64u * 1024) << chunked;
  }
}

// on_write takes a spare buffer before reserving a new one. recycle keeps at most unread_limit /
// block_size + 2 spares, and only while the transfer runs, so fewer distinct addresses than pieces
// shows the reuse.
TEST_F(Exchange, PiecesHandedBackAreFilledAfreshWithTheRestOfTheBody) {
  constexpr std::size_t kSize = 6 * 1024 * 1024 + 77;
  auto r = get(server.url(fmt::format("/big?n={}", kSize)));
  r.options.block_size = 64 * 1024;
  auto sent = engine.send(std::move(r));
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  std::string data;
  std::set<const std::uint8_t*> buffers;
  std::size_t pieces = 0;
  for (;;) {
    auto piece = engine.run(sent.response->next());
    ASSERT_NE(piece.kind, Piece::Kind::Error) << piece.error->message;
    if (piece.kind == Piece::Kind::End) break;
    data.append(piece.data.begin(), piece.data.end());
    buffers.insert(piece.data.data());
    ++pieces;
    sent.response->recycle(std::move(piece.data));
  }
  ASSERT_EQ(data.size(), kSize);
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 256) << i;
  // The same few buffers came round again.
  EXPECT_LT(buffers.size(), pieces);

  // A decoded body's pieces are not the transfer's: handing them back changes nothing.
  auto zipped = get(server.url("/gzip?n=300000"));
  // The decoded total must still be exactly 300000 bytes, so recycling decoded pieces must not
  // lose or repeat data.
  zipped.options.gzip = true;
  auto z = engine.send(std::move(zipped));
  ASSERT_TRUE(z.ok());
  std::size_t unzipped = 0;
  for (;;) {
    auto piece = engine.run(z.response->next());
    ASSERT_NE(piece.kind, Piece::Kind::Error) << piece.error->message;
    if (piece.kind == Piece::Kind::End) break;
    unzipped += piece.data.size();
    z.response->recycle(std::move(piece.data));
  }
  EXPECT_EQ(unzipped, 300000u);
}

TEST_F(Exchange, GzipIsDecodedOnlyWhenAsked) {
  auto asked = get(server.url("/gzip?n=300000"));
  asked.options.gzip = true;
  auto [sent, body] = fetch(asked);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  EXPECT_EQ(body.size(), 300000u);
  EXPECT_EQ(body.substr(0, 16), "korvane korvane ");
  // Content-Encoding and Content-Length describe the encoded bytes, so a decoded reply's head is
  // expected to carry neither.
  EXPECT_FALSE(sent.response->head().header("content-encoding"));
  EXPECT_FALSE(sent.response->head().header("content-length"));

  auto accept = get(server.url("/echo"));
  accept.options.gzip = true;
  EXPECT_EQ(header(echo(accept), "Accept-Encoding"), "gzip");
  // configure adds Accept-Encoding only when the caller sent neither Accept-Encoding nor Range.
  accept.headers = {{"Range", "bytes=0-9"}};
  EXPECT_EQ(header(echo(accept), "Accept-Encoding"), nullptr);

  auto raw = fetch(get(server.url("/gzip?n=1000")));
  EXPECT_EQ(raw.first.response->head().header("content-encoding"), "gzip");
  // Without options.gzip the encoded bytes arrive untouched, starting with the gzip magic 0x1f
  // 0x8b.
  EXPECT_EQ(raw.second.substr(0, 2), "\x1f\x8b");

  auto broken = get(server.url("/gzip?n=300000&bad=1"));
  broken.options.gzip = true;
  auto bad = engine.send(broken);
  ASSERT_TRUE(bad.ok());
  // The limit is set far above the body size, so the error can only be Decode, never TooLarge.
  auto piece = engine.run(bad.response->read_all(1 << 30));
  ASSERT_EQ(piece.kind, Piece::Kind::Error);
  EXPECT_EQ(piece.error->kind, ErrorKind::Decode);
  EXPECT_NE(piece.error->message.find("invalid gzip data"), std::string::npos) << piece.error->message;
}

TEST_F(Exchange, BodyCapStopsTheRead) {
  struct Case {
    std::string path;
    bool gzip;
    std::uint64_t limit;
    bool passes;
  } cases[] = {
      {"/big?n=5000", false, 5000, true},
      {"/big?n=5001", false, 5000, false},               // known length: the first read fails
      {"/big?n=300000&chunked=1", false, 100000, false},  // no length: fails once passed
      {"/big?n=300000&chunked=1", false, 300000, true},
      {"/gzip?n=300000", true, 100000, false},  // counts decoded bytes
  };
  for (const auto& c : cases) {
    auto r = get(server.url(c.path));
    r.options.gzip = c.gzip;
    r.options.body_limit = c.limit;
    auto sent = engine.send(r);
    ASSERT_TRUE(sent.ok()) << c.path;
    auto body = engine.run(body_text(*sent.response));
    if (c.passes) {
      EXPECT_EQ(body.find("error"), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(body, fmt::format("error: the reply body is larger than {} bytes", c.limit)) << c.path;
      // The error stays: take_locked returns it again whenever no pieces are left, so a second
      // read gets TooLarge too.
      auto again = engine.run(sent.response->next());
      EXPECT_EQ(again.kind, Piece::Kind::Error);
      EXPECT_EQ(again.error->kind, ErrorKind::TooLarge);
    }
  }
  // A HEAD reply announces a length it does not send.
  auto head = get(server.url("/echo"));
  head.method = "HEAD";
  // The announced length exceeds the cap of 10, but under NOBODY no body comes, so nothing trips.
  head.options.body_limit = 10;
  auto headed = engine.send(head);
  ASSERT_TRUE(headed.ok()) << headed.error.message;
  EXPECT_GT(headed.response->head().content_length().value_or(0), 10u);
  EXPECT_EQ(engine.run(body_text(*headed.response)), "");

  // read_all keeps the first bytes and leaves the rest.
  auto sent = engine.send(get(server.url("/big?n=100000")));
  auto piece = engine.run(sent.response->read_all(1000));
  ASSERT_EQ(piece.kind, Piece::Kind::Data);
  ASSERT_EQ(piece.data.size(), 1000u);
  // read_all(1000) keeps exactly the first 1000 bytes; the last is 999 % 256 = 231.
  EXPECT_EQ(piece.data[999], 999 % 256);
}

TEST_F(Exchange, EverySetCookieIsCollected) {
  auto sent = engine.send(get(server.url("/cookies")));
  ASSERT_TRUE(sent.ok());
  // Cookies are kept in arrival order, each with the URL of the hop that sent it.
  ASSERT_EQ(sent.response->cookies().size(), 2u);
  EXPECT_EQ(sent.response->cookies()[0].value, "sid=1; Path=/");
  EXPECT_EQ(sent.response->cookies()[1].value, "theme=dark");
  EXPECT_EQ(sent.response->cookies()[1].url.href(), server.url("/cookies"));
  // No cookie engine: nothing is sent back by itself.
  EXPECT_EQ(header(echo(get(server.url("/echo"))), "Cookie"), nullptr);
}

TEST_F(Exchange, TheLibraryNeverPrints) {
  ::testing::internal::CaptureStderr();
  auto r = get(server.url("/echo"));
  r.headers = {{"Authorization", "Bearer s3cret-t0ken"}};
  auto e = echo(r);
  auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(header(e, "Authorization"), "Bearer s3cret-t0ken");
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
}

TEST_F(Exchange, ProxyPolicy) {
  TestServer proxy{"proxy"};
  ASSERT_NE(proxy.port(), 0);
  base::testing::EnvOverride env;
  // Every proxy variable points at the second server and no_proxy is unset, so only the engine's
  // rule (an empty CURLOPT_PROXY for loopback) keeps local requests direct.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(v, fmt::format("http://127.0.0.1:{}", proxy.port()));
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  // Loopback never goes through it.
  EXPECT_EQ(echo(get(server.url("/echo")))["server"], "first");
  // Other hosts do: the proxy receives the absolute form.
  auto seen = echo(get("http://hub.korvane.test/echo"));
  EXPECT_EQ(seen["server"], "proxy");
  // A request through an HTTP proxy carries the absolute URL as its target, so the test host name
  // never has to resolve.
  EXPECT_EQ(seen["path"], "http://hub.korvane.test/echo");

  // A proxy that is down fails the request, it does not go around it.
  env.set("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
  auto down = engine.send(get("http://hub.korvane.test/echo"));
  // The down proxy is only switched in after the earlier requests, and the send must fail rather
  // than go direct.
  EXPECT_FALSE(down.ok());
}

TEST_F(Exchange, ConnectionFailuresAreErrors) {
  auto sent = engine.send(get(fmt::format("http://127.0.0.1:{}/echo", closed_port())));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Transport);
  EXPECT_FALSE(sent.error.message.empty());
  // The client still serves new requests afterwards.
  EXPECT_EQ(echo(get(server.url("/echo")))["server"], "first");
}

// on_header sets a Transport failure when framing_error reports one and returns 0, which aborts
// the transfer, so its connection is closed rather than pooled.
TEST_F(Exchange, ContentLengthsThatDisagreeFailTheReplyAndCloseItsConnection) {
  // One pooled connection first, so the refused reply has one to come on.
  const auto first = echo(get(server.url("/echo")));
  auto bad = engine.send(get(server.url("/lengths?cl=5;11")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error.kind, ErrorKind::Transport);
  EXPECT_EQ(bad.error.message, "invalid reply framing: Content-Length 5 and 11 differ");
  auto list = engine.send(get(server.url("/lengths?cl=11,%205")));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error.message, "invalid reply framing: Content-Length 11 and 5 differ");
  // The connection that carried a reply nobody can frame is never used again.
  const auto after = echo(get(server.url("/echo")));
  // A new client port after the refusal shows a fresh connection. The next two requests sharing a
  // port shows pooling works otherwise.
  EXPECT_NE(after["client_port"], first["client_port"]);
  const auto again = echo(get(server.url("/echo")));
  EXPECT_EQ(again["client_port"], after["client_port"]) << "connections are pooled otherwise";

  // The same value repeated, as fields or as a list, frames the body as usual.
  for (const char* cl : {"11;11", "11,%2011", "11;11,11"}) {
    auto [sent, body] = fetch(get(server.url(std::string("/lengths?cl=") + cl)));
    ASSERT_TRUE(sent.ok()) << cl << ": " << sent.error.message;
    EXPECT_EQ(sent.response->head().content_length(), 11u) << cl;
    EXPECT_EQ(body, "hello world") << cl;
  }
  // A head that carries no body has nothing to frame.
  auto head = get(server.url("/lengths?cl=5;11"));
  head.method = "HEAD";
  // framing_error returns nothing when reply_has_body is false for the method, so HEAD is never
  // checked against the conflicting lengths.
  auto headed = engine.send(std::move(head));
  ASSERT_TRUE(headed.ok()) << headed.error.message;
  EXPECT_EQ(headed.response->head().status, 200);
}
