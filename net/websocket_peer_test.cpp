// The WebSocket client against a Beast server on loopback that runs in a thread of the test:
// the opening request as sent, messages both ways, the close frame, refusals, TLS with a test
// authority made per run, and the time limit on opening.
#include "net/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/peer_support.h"

using namespace korvane;
using namespace korvane::net;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using asio::ip::tcp;

namespace {

// What the server saw of one connection.
struct Seen {
  // Filled by upgrade from the raw request. It stays empty when no upgrade request arrived, for
  // example when the only connection was the wake from finish.
  http::request<http::string_body> request;
  std::string sni;  // empty: none sent
  std::vector<std::pair<bool, std::string>> messages;  // (binary, payload)
  // Set only when the client's close frame arrived. close_code::none means the frame carried no
  // status code.
  std::optional<bws::close_reason> close;
  // Set by the accept thread as soon as a connection was taken.
  bool tcp_accepted = false;
};

// One connection: optional TLS, the upgrade (or a refusal with `refuse_status`), then `script`.
class Server {
 public:
  using Script = std::function<void(bws::stream<beast::tcp_stream>&, Seen&)>;
  using TlsScript = std::function<void(bws::stream<asio::ssl::stream<beast::tcp_stream>>&, Seen&)>;

  // refuse_status 0 accepts the upgrade. Any other value is sent back as the HTTP status, and the
  // script does not run.
  explicit Server(Script script, unsigned refuse_status = 0) : refuse_(refuse_status) {
    // Runs in the server thread for its one accepted socket.
    start([this, script = std::move(script)](tcp::socket socket) {
      bws::stream<beast::tcp_stream> ws(std::move(socket));
      if (upgrade(ws)) script(ws, seen_);
    });
  }
  // Loads the leaf certificate and key into tls_ before the thread starts, so the thread only
  // reads the context.
  Server(std::string cert, std::string key, TlsScript script) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    start([this, script = std::move(script)](tcp::socket socket) {
      bws::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(socket), tls_);
      beast::error_code ec;
      // A client that rejects the certificate makes this handshake fail. The script never runs, so
      // messages stays empty.
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      // SSL_get_servername returns null when the client sent no SNI, and sni then stays empty.
      if (const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
        seen_.sni = name;
      if (upgrade(ws)) script(ws, seen_);
    });
  }
  ~Server() {
    // The thread must be joined before the acceptor it accepts on is closed.
    finish();
    beast::error_code ec;
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return port_; }
  // Everything the server saw, once its connection has ended.
  const Seen& seen() {
    // Joining first means seen_ is no longer written by the server thread while the test reads it.
    finish();
    return seen_;
  }

 private:
  void start(std::function<void(tcp::socket)> serve) {
    // Binding loopback port 0 lets the system pick a free port. listen before the thread starts,
    // so a client connecting early waits in the backlog.
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      beast::error_code ec;
      tcp::socket socket(io_);
      // Exactly one accept: each Server serves one connection.
      acceptor_.accept(socket, ec);
      if (ec) return;
      seen_.tcp_accepted = true;
      serve(std::move(socket));
    });
  }

  // The client is done by now: its connection, if it made one, is first in the queue, and a
  // connection of our own wakes an accept still waiting for one that never came.
  void finish() {
    // Once joined, the thread is no longer joinable, so a second finish, as in seen() followed by
    // the destructor, returns at once.
    if (!thread_.joinable()) return;
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    // If no client ever connected, this connection is accepted in its place. It closes without a
    // request, so upgrade or the TLS handshake fails and the script never runs.
    wake.connect({asio::ip::address_v4::loopback(), port_}, ec);
    wake.close(ec);
    thread_.join();
  }

  template <typename Ws>
  bool upgrade(Ws& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // The request is read on the layer below, so seen_ keeps the whole request as sent. accept
    // then finishes the handshake from this parsed request.
    http::read(ws.next_layer(), buffer, seen_.request, ec);
    if (ec) return false;
    if (refuse_) {
      // 11 is HTTP version 1.1. The body is written with its length, and false keeps the script
      // from running.
      http::response<http::string_body> no{static_cast<http::status>(refuse_), 11};
      no.body() = "no";
      no.prepare_payload();
      http::write(ws.next_layer(), no, ec);
      return false;
    }
    ws.accept(seen_.request, ec);
    return !ec;
  }

  // io_ is declared before acceptor_, which is built on it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  // Used only by the TLS constructor; the plain server never touches it.
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  unsigned refuse_ = 0;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Seen seen_;
};

// Reads messages until the client closes; records each, then the close reason.
template <typename Ws>
void record_until_close(Ws& ws, Seen& seen) {
  // A fresh buffer each pass holds one whole message. Beast answers the client's close frame
  // itself and reports it as error::closed.
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == bws::error::closed) {
      seen.close = ws.reason();
      return;
    }
    // Any other error ends recording without setting close.
    if (ec) return;
    seen.messages.emplace_back(ws.got_binary(), beast::buffers_to_string(buffer.data()));
  }
}

struct Loop {
  base::Runtime rt{2, 1};
  ~Loop() { rt.shutdown(); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the coroutine is done. get rethrows an exception from the
    // coroutine.
    return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
  }
};

// Dereferences the parse result; only well-formed addresses are passed in these tests.
base::Url url(const std::string& text) { return *base::parse_url(text); }

// Opens, runs `body` with the socket, and answers the opening failure if there was one.
asio::awaitable<std::string> with_socket(const base::Url& u, WebSocketOptions options,
                                         std::function<asio::awaitable<void>(WebSocket&)> body) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await WebSocket::open(ex, u, std::move(options));
  // Returns the opening error's text. The empty string means the open succeeded; body's own
  // outcome is not reported.
  if (!ws.ok()) co_return ws.error();
  co_await body(**ws);
  co_return std::string();
}

// Reads whole messages: (text flag, payload) until the end of the stream.
asio::awaitable<std::vector<std::pair<bool, std::string>>> read_all(WebSocket& ws) {
  std::vector<std::pair<bool, std::string>> out;
  // A message larger than 1000 bytes arrives in several reads, and current joins them until
  // message_done.
  std::vector<std::uint8_t> buffer(1000);
  std::string current;
  for (;;) {
    auto r = co_await ws.read_some(buffer);
    // A read error ends the loop as quietly as the end of the stream.
    if (!r.ok() || r->ended) break;
    current.append(reinterpret_cast<const char*>(buffer.data()), r->size);
    if (r->message_done) out.emplace_back(r->text, std::exchange(current, {}));
  }
  co_return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // The span points into `s`, which must outlive its use.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(WebSocket, TheOpeningRequestCarriesOnlyTheHandshakeAndTheCallersHeaders) {
  Server server([](auto& ws, Seen& seen) { record_until_close(ws, seen); });
  Loop run;
  WebSocketOptions options;
  // A tab is the one control character allowed in a header value, and it must arrive unchanged.
  options.headers = {{"Authorization", "Bearer abc\tdef"}};
  auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/base/orbelund/ssh?x=1", server.port())),
                                     options, [](WebSocket& ws) -> asio::awaitable<void> {
                                       (void)co_await ws.close();
                                     }));
  ASSERT_EQ(failure, "");
  const auto& req = server.seen().request;
  EXPECT_EQ(req.method(), http::verb::get);
  EXPECT_EQ(req.target(), "/base/orbelund/ssh?x=1");
  EXPECT_EQ(req[http::field::host], fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(req[http::field::authorization], "Bearer abc\tdef");
  EXPECT_EQ(req[http::field::sec_websocket_version], "13");
  EXPECT_FALSE(req[http::field::sec_websocket_key].empty());
  // The client adds none of these fields on its own.
  for (auto field : {http::field::user_agent, http::field::origin, http::field::sec_websocket_protocol,
                     http::field::sec_websocket_extensions})
    EXPECT_EQ(req.count(field), 0u) << http::to_string(field);
}

TEST(WebSocket, MessagesBothWaysAndAnEmptyCloseFrame) {
  // 1 MiB, far above the client's 1000-byte buffer, checks that the pieces of one message join in
  // order.
  const std::string big(1 << 20, 'x');
  Server server([&](auto& ws, Seen& seen) {
    ws.text(true);
    ws.write(asio::buffer(std::string("a text")));
    ws.binary(true);
    ws.write(asio::buffer(big));
    // An empty binary message must still reach the client as one read with message_done set and
    // size 0.
    ws.write(asio::buffer(std::string()));
    record_until_close(ws, seen);
  });
  Loop run;
  std::vector<std::pair<bool, std::string>> got;
  auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/", server.port())), {},
                                     [&](WebSocket& ws) -> asio::awaitable<void> {
                                       (void)co_await ws.send_binary(bytes_of(std::string(40000, 'b')));
                                       (void)co_await ws.send_binary(bytes_of("k"));
                                       std::vector<std::uint8_t> buffer(1000);
                                       std::string current;
                                       // Stops after three messages instead of reading to the end,
                                       // because the server waits for the client's close before it
                                       // ends.
                                       while (got.size() < 3) {
                                         auto r = co_await ws.read_some(buffer);
                                         if (!r.ok() || r->ended) break;
                                         current.append(reinterpret_cast<const char*>(buffer.data()), r->size);
                                         if (r->message_done) got.emplace_back(r->text, std::exchange(current, {}));
                                       }
                                       auto closed = co_await ws.close();
                                       EXPECT_TRUE(closed.ok()) << closed.error();
                                     }));
  ASSERT_EQ(failure, "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("a text")));
  EXPECT_EQ(got[1], std::make_pair(false, big));
  EXPECT_EQ(got[2], std::make_pair(false, std::string()));
  const auto& seen = server.seen();
  ASSERT_EQ(seen.messages.size(), 2u);
  // The first field is Beast's got_binary, so true here means a binary message.
  EXPECT_EQ(seen.messages[0], std::make_pair(true, std::string(40000, 'b')));
  EXPECT_EQ(seen.messages[1], std::make_pair(true, std::string("k")));
  ASSERT_TRUE(seen.close.has_value());
  // close() sends a close frame with no status code, which Beast reports as close_code::none with
  // an empty reason.
  EXPECT_EQ(seen.close->code, bws::close_code::none);
  EXPECT_EQ(seen.close->reason, "");
}

TEST(WebSocket, TheHostsCloseEndsTheStream) {
  Server server([](auto& ws, Seen&) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("bye")));
    // The server closes with a normal code. read_all should see "bye", then ended, and no error.
    ws.close(bws::close_code::normal);
  });
  Loop run;
  std::vector<std::pair<bool, std::string>> got;
  auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/", server.port())), {},
                                     [&](WebSocket& ws) -> asio::awaitable<void> { got = co_await read_all(ws); }));
  ASSERT_EQ(failure, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "bye");
}

TEST(WebSocket, RefusalsAndBadAddressesAreDescribedWithoutHeaderValues) {
  Loop run;
  {
    Server server([](auto&, Seen&) {}, 401);
    WebSocketOptions options;
    options.headers = {{"Authorization", "Bearer secret-token-1"}};
    auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/p", server.port())), options,
                                       [](WebSocket&) -> asio::awaitable<void> { co_return; }));
    // The description names the address and the status, and leaves out the header value.
    EXPECT_EQ(failure, fmt::format("127.0.0.1:{} refused the upgrade with status 401", server.port()));
  }
  {
    Server server([](auto&, Seen&) {});
    WebSocketOptions options;
    // The CR LF in the value is refused before any connection. seen() then wakes the accept, which
    // finds no request.
    options.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
    auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/p", server.port())), options,
                                       [](WebSocket&) -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(failure, "the value of header Authorization holds a control character");
    EXPECT_TRUE(server.seen().request.target().empty()) << "nothing reached the host";
  }
  int port = net::testing::closed_port();
  auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/", port)), {},
                                     [](WebSocket&) -> asio::awaitable<void> { co_return; }));
  // No listener on that port, so the connect itself is refused.
  EXPECT_EQ(failure, fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
  failure = run.run(
      with_socket(url("http://127.0.0.1/"), {}, [](WebSocket&) -> asio::awaitable<void> { co_return; }));
  // The scheme is checked before any name is resolved.
  EXPECT_EQ(failure, "not a WebSocket address (scheme http)");
}

TEST(WebSocket, OpeningHasOneTimeLimit) {
  EXPECT_EQ(WebSocketOptions{}.open_timeout, 15000ms);
  net::testing::SilentListener silent;  // TCP completes in the kernel; no handshake answer ever comes
  Loop run;
  WebSocketOptions options;
  options.open_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto failure = run.run(with_socket(url(fmt::format("ws://127.0.0.1:{}/", silent.port())), options,
                                     [](WebSocket&) -> asio::awaitable<void> { co_return; }));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure, fmt::format("WebSocket handshake with 127.0.0.1:{} failed: no answer within 300 ms", silent.port()));
  // The wide bounds allow for scheduling delays. The upper bound shows the 15 s default was not
  // used.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

struct Secure : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(pki.ok()) << "openssl could not make the test authority"; }
  net::testing::TestPki pki;
  Loop run;

  // The server reads one message, echoes it back as binary, then records until the close. Returns
  // the opening failure, empty on success, with what the server saw.
  std::pair<std::string, Seen> echo_once(const char* leaf, const std::string& host, const std::string& ca) {
    Server server(pki.cert(leaf), pki.key(leaf), [](auto& ws, Seen& seen) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      seen.messages.emplace_back(true, beast::buffers_to_string(buffer.data()));
      ws.binary(true);
      ws.write(buffer.data(), ec);
      record_until_close(ws, seen);
    });
    WebSocketOptions options;
    options.ca_file = ca;
    std::string answer;
    auto failure = run.run(with_socket(url(fmt::format("wss://{}:{}/s", host, server.port())), options,
                                       [&](WebSocket& ws) -> asio::awaitable<void> {
                                         (void)co_await ws.send_binary(bytes_of("over tls"));
                                         std::vector<std::uint8_t> buffer(100);
                                         auto r = co_await ws.read_some(buffer);
                                         if (r.ok()) answer.assign(reinterpret_cast<char*>(buffer.data()), r->size);
                                         (void)co_await ws.close();
                                       }));
    // The echo is checked only when the open succeeded; the refusal tests expect a failure.
    if (failure.empty()) {
      EXPECT_EQ(answer, "over tls") << host;
    }
    return {failure, server.seen()};
  }
};

TEST_F(Secure, TheInjectedAuthorityIsTrustedAndTheNameSentAsSniOnlyForDomains) {
  auto [failure, seen] = echo_once("good", "localhost", pki.ca());
  EXPECT_EQ(failure, "");
  // A DNS name is sent as SNI.
  EXPECT_EQ(seen.sni, "localhost");
  ASSERT_TRUE(seen.close.has_value());
  EXPECT_EQ(seen.close->code, bws::close_code::none);

  std::tie(failure, seen) = echo_once("good", "127.0.0.1", pki.ca());
  EXPECT_EQ(failure, "");
  EXPECT_EQ(seen.sni, "") << "no SNI for an IP literal";
}

TEST_F(Secure, AWrongNameOrAnUnknownAuthorityIsRefused) {
  auto [failure, seen] = echo_once("wrong", "127.0.0.1", pki.ca());
  EXPECT_NE(failure.find("TLS handshake with 127.0.0.1:"), std::string::npos) << failure;
  EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  EXPECT_TRUE(seen.messages.empty());

  // The system's store does not know the test authority.
  std::tie(failure, seen) = echo_once("good", "localhost", "");
  EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  EXPECT_TRUE(seen.messages.empty());

  // A ca_file that cannot be read fails before any handshake.
  std::tie(failure, seen) = echo_once("good", "localhost", "/nonexistent/ca.pem");
  EXPECT_NE(failure.find("cannot load the trusted certificates"), std::string::npos) << failure;
}
