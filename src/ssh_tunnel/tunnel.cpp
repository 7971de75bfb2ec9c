#include "ssh_tunnel/tunnel.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/log.h"
#include "net/websocket.h"
#include "ssh_tunnel/peer_uid.h"
#include "ssh_tunnel/tunnel_url.h"

namespace korvane::hub::ssh {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "korvane_hub_lib::ssh_tunnel";

// One read of the local connection becomes one message.
constexpr std::size_t kReadBuffer = 16384;
// Pieces of the host's messages; a message larger than this is written out piece by piece.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// The tunnel's diagnostics are single lines on standard error.
void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct Slot {
  std::mutex mutex;
  base::TaskHandle task;
};

Slot& tunnel_slot() {
  static Slot slot;
  return slot;
}

base::TaskHandle slot_exchange(base::TaskHandle next) {
  auto& slot = tunnel_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.task, std::move(next));
}

SocketEnd end_of(const tcp::endpoint& ep) {
  SocketEnd end;
  end.address = ep.address().to_v4().to_bytes();
  end.port = ep.port();
  return end;
}

// Only the user who opened the tunnel may use it: the connecting socket's owner, from the
// kernel's table, must be us. A connection whose owner cannot be told is refused too; the failure
// says which of the two it was.
base::Status check_same_user(const tcp::socket& local) {
  constexpr std::string_view kUnknown = "refused a local connection whose owner cannot be told: ";
  error_code ec;
  auto peer = local.remote_endpoint(ec);
  tcp::endpoint here;
  if (!ec) here = local.local_endpoint(ec);
  if (ec) return base::err(fmt::format("{}cannot read its addresses: {}", kUnknown, ec.message()));
  if (!peer.address().is_v4() || !here.address().is_v4())
    return base::err(fmt::format("{}the connection is not IPv4", kUnknown));
  auto uid = local_socket_uid(end_of(peer), end_of(here));
  if (!uid.ok()) return base::err(fmt::format("{}{}", kUnknown, uid.error()));
  if (!*uid) return base::err(fmt::format("{}the connection is not in the kernel's tables", kUnknown));
  if (**uid != static_cast<std::uint32_t>(::geteuid())) return base::err("refused a local connection of another user");
  return {};
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Local client to host: each read is one binary message, sent before the next read.
asio::awaitable<void> ssh_tcp_to_ws(tcp::socket& local, net::WebSocket& ws) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec || n == 0) break;
    auto sent = co_await ws.send_binary({buffer.data(), n});
    if (!sent.ok()) break;
  }
  (void)co_await ws.close();
}

// Host to local client: binary payloads are written out whole; everything else is dropped. At
// the end the local write side is shut down, so the client sees the end at once.
asio::awaitable<void> ssh_ws_to_tcp(tcp::socket& local, net::WebSocket& ws) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    auto read = co_await ws.read_some(buffer);
    if (!read.ok() || read->ended) break;
    if (read->text || read->size == 0) continue;
    auto [ec, n] = co_await asio::async_write(local, asio::buffer(buffer.data(), read->size), use_tuple);
    if (ec || n == 0) break;
  }
  error_code ignored;
  local.shutdown(tcp::socket::shutdown_send, ignored);
}

// Both directions within the connection's task (its strand), taking turns; done when both are.
asio::awaitable<void> ssh_relay(tcp::socket& local, net::WebSocket& ws) {
  using namespace asio::experimental::awaitable_operators;
  co_await (ssh_tcp_to_ws(local, ws) && ssh_ws_to_tcp(local, ws));
}

asio::awaitable<void> ssh_connection_task(tcp::socket local, std::string url_text, std::string token,
                                          TunnelSettings settings) {
  if (auto same = check_same_user(local); !same.ok()) {
    base::log::warn(kLog, "ssh tunnel: {}", same.error());
    co_return;
  }
  auto url = base::parse_url(url_text);
  if (!url.ok()) {
    print_line(fmt::format("ssh: неверный адрес туннеля: {}", url.error()));
    co_return;
  }
  if (!url->has_host() || url->host_type == base::HostType::Empty) {
    print_line("ssh: неверный адрес туннеля: the address names no host");
    co_return;
  }
  std::string authorization = "Bearer " + token;
  if (!header_value_ok(authorization)) co_return;

  net::WebSocketOptions options;
  options.ca_file = settings.ca_file;
  options.open_timeout = settings.open_timeout;
  options.headers.emplace_back("Authorization", std::move(authorization));
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await net::WebSocket::open(ex, *url, std::move(options));
  if (!ws.ok()) {
    print_line(fmt::format("ssh: не удалось открыть туннель: {}", ws.error()));
    co_return;
  }
  co_await ssh_relay(local, **ws);
  // The WebSocket goes first, then the local connection (both close as they go).
}

asio::awaitable<void> ssh_accept_loop(std::shared_ptr<tcp::acceptor> listener, std::string url, std::string token,
                                      TunnelSettings settings, asio::any_io_executor io) {
  const auto port = settings.port;
  // Closed however the loop ends, before the task counts as ended: a stop that comes between two
  // accepts ends it with an exception at the next one.
  struct Closer {
    tcp::acceptor& listener;
    ~Closer() {
      error_code ignored;
      listener.close(ignored);
    }
  } closer{*listener};
  for (;;) {
    // Each connection runs on a strand of its own: its two directions never run in parallel.
    auto strand = asio::make_strand(io);
    auto [ec, socket] = co_await listener->async_accept(strand, use_tuple);
    if (ec) {
      // A stop request ends the loop quietly; anything else would leave the port dead unseen.
      if (ec != asio::error::operation_aborted)
        base::log::error(kLog, "ssh tunnel: the listener on 127.0.0.1:{} stopped: {}", port, ec.message());
      break;
    }
    asio::co_spawn(strand, ssh_connection_task(std::move(socket), url, token, settings), asio::detached);
  }
}

base::Result<tcp::acceptor> ssh_listener_bind(asio::any_io_executor io, std::uint16_t port) {
  tcp::acceptor listener(io);
  error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  listener.open(where.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::err(ec.message());
  return listener;
}

}  // namespace

base::Status ssh_close_tunnel() {
  if (auto old = slot_exchange({})) old.abort();
  return {};
}

void ssh_end_tunnel() {
  auto old = slot_exchange({});
  if (!old) return;
  old.abort();
  old.join();
}

base::Result<std::uint16_t> ssh_open_tunnel(asio::any_io_executor io, std::string_view base_url, std::string token,
                                            const TunnelSettings& settings) {
  // The address is held to the printer network before anything runs: the token goes nowhere else.
  auto checked = check_tunnel_url(ws_tunnel_url(base_url), settings.hub_host);
  if (!checked.ok()) return std::move(checked).take_error();

  (void)ssh_close_tunnel();
  auto listener = ssh_listener_bind(io, settings.port);
  if (!listener.ok()) listener = ssh_listener_bind(io, 0);
  if (!listener.ok()) return base::err(fmt::format("не удалось открыть локальный порт: {}", listener.error()));
  error_code ec;
  auto where = listener->local_endpoint(ec);
  if (ec) {
    error_code ignored;
    listener->close(ignored);
    return base::err(ec.message());
  }
  const std::uint16_t port = where.port();

  TunnelSettings own = settings;
  own.port = port;
  auto shared = std::make_shared<tcp::acceptor>(std::move(*listener));
  auto task = base::TaskHandle::spawn(io, [shared, url = checked->href(), token = std::move(token), own, io] {
    return ssh_accept_loop(shared, url, token, own, io);
  });
  // An open that overlapped this one may have stored its tunnel meanwhile: it stops too, so one
  // listener is left.
  if (auto replaced = slot_exchange(std::move(task))) replaced.abort();
  return port;
}

}  // namespace korvane::hub::ssh
