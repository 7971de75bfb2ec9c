#include "net/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace korvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Plain = ws::stream<beast::tcp_stream>;
using Secure = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

// Header values reach the wire as they are: a CR or LF would start a header of its own.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

using Clock = std::chrono::steady_clock;

// The stream's expiry closes the socket; the pending operation may then see a plain abort.
std::string reason(const error_code& ec, std::chrono::milliseconds limit, Clock::time_point deadline) {
  if (ec == beast::error::timeout || Clock::now() >= deadline)
    return fmt::format("no answer within {} ms", limit.count());
  return ec.message();
}

// The OpenSSL verification failure where there is one: it says why, where the error code only says that.
std::string tls_reason(const error_code& ec, SSL* ssl, std::chrono::milliseconds limit, Clock::time_point deadline) {
  if (ssl && ec.category() == asio::error::get_ssl_category()) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
  }
  return reason(ec, limit, deadline);
}

// Beast's defaults, except: whole messages go out as one frame in one write (a 4 KiB write buffer
// and automatic fragmentation would put one read's bytes into several small writes), and message
// sizes are not capped since callers read in pieces of their own size.
template <typename Stream>
void set_client_options(Stream& s) {
  s.auto_fragment(false);
  s.write_buffer_bytes(64 * 1024);
  s.read_message_max(0);
}

}  // namespace

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<base::Status> send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<base::Result<WebSocketRead>> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<base::Status> close() = 0;
};

namespace {

template <typename Stream>
struct Session final : WebSocket::Impl {
  template <typename... A>
  explicit Session(A&&... a) : stream(std::forward<A>(a)...) {}

  asio::awaitable<base::Status> send_binary(std::span<const std::uint8_t> bytes) override {
    stream.binary(true);
    auto [ec, n] = co_await stream.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    if (ec) co_return base::err(fmt::format("WebSocket send failed: {}", ec.message()));
    co_return base::Status{};
  }

  asio::awaitable<base::Result<WebSocketRead>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    WebSocketRead read;
    if (ec == ws::error::closed) {
      read.ended = true;
      co_return read;
    }
    if (ec) co_return base::err(fmt::format("WebSocket receive failed: {}", ec.message()));
    read.size = n;
    read.text = stream.got_text();
    read.message_done = stream.is_message_done();
    co_return read;
  }

  asio::awaitable<base::Status> close() override {
    auto [ec] = co_await stream.async_close(ws::close_reason{}, use_tuple);
    if (ec) co_return base::err(fmt::format("WebSocket close failed: {}", ec.message()));
    co_return base::Status{};
  }

  Stream stream;
};

struct Target {
  std::string host;         // for the connection and the certificate check: no IPv6 brackets
  std::string host_header;  // the Host header: the host as written, with the port unless default
  std::string where;        // "host:port" for error texts
  std::string path;
  std::uint16_t port = 0;
  bool secure = false;
  bool ip_literal = false;
};

base::Result<Target> target_of(const base::Url& url) {
  Target t;
  if (url.scheme == "wss") t.secure = true;
  else if (url.scheme != "ws") return base::err(fmt::format("not a WebSocket address (scheme {})", url.scheme));
  if (!url.has_host() || url.host_type == base::HostType::Empty) return base::err("the address names no host");
  t.host = url.hostname();
  t.port = url.port_or_default();
  t.ip_literal = url.host_type == base::HostType::IPv4 || url.host_type == base::HostType::IPv6;
  t.host_header = url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host;
  t.where = fmt::format("{}:{}", url.host, t.port);
  t.path = url.path_and_query();
  if (t.path.empty()) t.path = "/";
  return t;
}

// Resolves and connects the lowest layer; the stream's expiry bounds the connect.
asio::awaitable<base::Status> connect(beast::tcp_stream& stream, const Target& t, std::chrono::milliseconds limit,
                                      Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (t.ip_literal) {
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return base::err(fmt::format("invalid address {}: {}", t.host, ec.message()));
    endpoints.emplace_back(address, t.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), use_tuple);
    if (rec) co_return base::err(fmt::format("cannot resolve {}: {}", t.host, rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return base::err(fmt::format("cannot connect to {}: {}", t.where, reason(cec, limit, deadline)));
  co_return base::Status{};
}

template <typename Stream>
asio::awaitable<base::Status> upgrade(Stream& stream, const Target& t, const WebSocketOptions& options,
                                      Clock::time_point deadline) {
  set_client_options(stream);
  stream.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws::response_type answer;
  auto [ec] = co_await stream.async_handshake(answer, t.host_header, t.path, use_tuple);
  if (ec == ws::error::upgrade_declined)
    co_return base::err(fmt::format("{} refused the upgrade with status {}", t.where, answer.result_int()));
  if (ec)
    co_return base::err(
        fmt::format("WebSocket handshake with {} failed: {}", t.where, reason(ec, options.open_timeout, deadline)));
  // From here on the WebSocket's own limit governs the close handshake; reads may idle for ever.
  beast::get_lowest_layer(stream).expires_never();
  ws::stream_base::timeout limits{};
  limits.handshake_timeout = options.open_timeout;
  limits.idle_timeout = ws::stream_base::none();
  limits.keep_alive_pings = false;
  stream.set_option(limits);
  co_return base::Status{};
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> WebSocket::open(asio::any_io_executor ex,
                                                                          const base::Url& url,
                                                                          WebSocketOptions options) {
  auto target = target_of(url);
  if (!target.ok()) co_return std::move(target).take_error();
  const Target& t = *target;
  for (const auto& [name, value] : options.headers)
    if (!header_value_ok(value)) co_return base::err(fmt::format("the value of header {} holds a control character", name));
  const auto deadline = Clock::now() + options.open_timeout;

  if (!t.secure) {
    auto session = std::make_unique<Session<Plain>>(ex);
    auto& lowest = beast::get_lowest_layer(session->stream);
    lowest.expires_at(deadline);
    if (auto st = co_await connect(lowest, t, options.open_timeout, deadline); !st.ok()) co_return std::move(st).take_error();
    if (auto st = co_await upgrade(session->stream, t, options, deadline); !st.ok()) co_return std::move(st).take_error();
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(session)));
  }

  asio::ssl::context tls(asio::ssl::context::tls_client);
  error_code ec;
  if (options.ca_file.empty()) tls.set_default_verify_paths(ec);
  else tls.load_verify_file(options.ca_file, ec);
  if (ec) co_return base::err(fmt::format("cannot load the trusted certificates: {}", ec.message()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  // The stream keeps its own reference to the context's SSL_CTX.
  auto session = std::make_unique<Session<Secure>>(ex, tls);
  SSL* ssl = session->stream.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = t.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1
                            : SSL_set1_host(ssl, t.host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1;
  if (!named) co_return base::err(fmt::format("cannot check the certificate name for {}", t.where));

  auto& lowest = beast::get_lowest_layer(session->stream);
  lowest.expires_at(deadline);
  if (auto st = co_await connect(lowest, t, options.open_timeout, deadline); !st.ok()) co_return std::move(st).take_error();
  auto [hec] = co_await session->stream.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec)
    co_return base::err(
        fmt::format("TLS handshake with {} failed: {}", t.where, tls_reason(hec, ssl, options.open_timeout, deadline)));
  if (auto st = co_await upgrade(session->stream, t, options, deadline); !st.ok()) co_return std::move(st).take_error();
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(session)));
}

asio::awaitable<base::Status> WebSocket::send_binary(std::span<const std::uint8_t> bytes) {
  return impl_->send_binary(bytes);
}

asio::awaitable<base::Result<WebSocketRead>> WebSocket::read_some(std::span<std::uint8_t> buffer) {
  return impl_->read_some(buffer);
}

asio::awaitable<base::Status> WebSocket::close() { return impl_->close(); }

}  // namespace korvane::net
