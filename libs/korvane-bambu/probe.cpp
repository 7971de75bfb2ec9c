#include "korvane-bambu/probe.h"

#include <arpa/inet.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/async.h"
#include "korvane-bambu/host_port.h"
#include "korvane-bambu/models.h"
#include "korvane-bambu/tls.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::bambu {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

ProbeError unreachable(std::string message) { return ProbeError{ProbeError::Kind::Unreachable, std::move(message)}; }
ProbeError not_bambu(std::string message) { return ProbeError{ProbeError::Kind::NotBambu, std::move(message)}; }

// Letters, digits, "-" and "_" in labels of 1 to 63 bytes that neither start nor end with "-";
// at most 253 bytes, one trailing dot allowed; a last label of digits only would read as an
// address, so it is not a name.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  bool numeric_label = false;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    numeric_label = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) numeric_label = false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !numeric_label;
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) return asio::ip::address_v6(bytes);
  return std::nullopt;
}

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// The system resolver cannot be interrupted, so the wait for it is what a time-out cancels; the
// lookup finishes on its own and nobody reads its answer.
asio::awaitable<Resolved> resolve(const std::string& host, std::uint16_t port) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    tcp::resolver resolver;
    base::OneShot<Resolved> done;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->resolver.async_resolve(host, std::to_string(port),
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->done.set({ec, std::move(results)});
                                 });
  co_return co_await lookup->done.wait();
}

// Resolve, connect and handshake, without the deadline. Always suspends before it returns.
asio::awaitable<ProbeResult> connect_and_handshake(HostPort target, std::optional<asio::ip::address> literal,
                                         RootCerts roots) {
  const auto ex = co_await asio::this_coro::executor;

  std::vector<tcp::endpoint> endpoints;
  if (literal) {
    endpoints.emplace_back(*literal, target.port);
  } else {
    auto [ec, results] = co_await resolve(target.host, target.port);
    if (ec) co_return unreachable(ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return unreachable("could not resolve to any address");
  }

  tcp::socket socket(ex);
  error_code connect_error;
  bool connected = false;
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ignored;
    socket.close(ignored);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_error));
    if (!connect_error) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return unreachable(connect_error.message());

  auto probe = tls_config_probe(std::move(roots));
  if (!probe) co_return unreachable(probe.error());
  asio::ssl::stream<tcp::socket> stream(std::move(socket), probe->config->context());
  if (!literal) {
    std::string server_name = target.host;
    if (server_name.back() == '.') server_name.pop_back();  // names in the extension carry no trailing dot
    SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
  }
  error_code handshake_error;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, handshake_error));
  const std::optional<base::Result<std::string>> cell = probe->verified_cn->get();
  error_code ignored;
  stream.lowest_layer().close(ignored);  // nothing goes to the printer after the handshake

  if (cell && !cell->ok()) co_return not_bambu(cell->error());
  if (!handshake_error) {
    if (!cell) co_return not_bambu("нет проверенного CN сертификата принтера");
    ProbeInfo info{cell->value(), std::nullopt};
    if (auto code = model_code_for_serial(info.serial)) info.model_code = std::string(*code);
    co_return info;
  }
  // A TLS protocol failure after an accepted certificate is a peer that is no printer; a failure
  // before any certificate was judged, or a broken connection, says nothing about the peer.
  if (cell && handshake_error.category() == asio::error::get_ssl_category())
    co_return not_bambu(handshake_error_text(stream.native_handle(), handshake_error));
  co_return unreachable(handshake_error.message());
}

// Asio 1.81's co_spawn throws out of the run loop when a coroutine that was cancelled before its
// first suspension returns; so this one never throws on cancellation and never waits once told to
// stop.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs on one strand, so the deadline and the attempt cancel each other without a race.
asio::awaitable<ProbeResult> probe_on_strand(HostPort target, std::optional<asio::ip::address> literal,
                                             std::optional<std::chrono::steady_clock::time_point> deadline,
                                             RootCerts roots) {
  if (!deadline) co_return co_await connect_and_handshake(std::move(target), literal, std::move(roots));
  const auto strand = co_await asio::this_coro::executor;
  auto [order, attempt_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, connect_and_handshake(std::move(target), literal, std::move(roots)), asio::deferred),
          asio::co_spawn(strand, wait_until(*deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return ProbeError{ProbeError::Kind::Timeout, {}};
  if (attempt_error) co_return unreachable(exception_text(attempt_error));
  co_return std::move(result);
}

}  // namespace

asio::awaitable<ProbeResult> probe_printer(std::string host, std::chrono::nanoseconds timeout,
                                           RootCerts roots) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  std::optional<clock::time_point> deadline;
  if (timeout < clock::time_point::max() - now) deadline = now + std::chrono::duration_cast<clock::duration>(timeout);

  HostPort target = split_host_port(host);
  const std::optional<asio::ip::address> literal = ip_literal(target.host);
  if (!literal && !valid_dns_name(target.host)) co_return unreachable("invalid dns name");
  co_return co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                    probe_on_strand(std::move(target), literal, deadline, std::move(roots)),
                                    asio::use_awaitable);
}

}  // namespace korvane::bambu
