/*
 * Adapts the HTTP engine to printer traffic. Requests become engine requests with printer-specific
 * options, and engine results and body pieces become this module's types and error texts.
 * HttpClient::build creates the engine from the settings. send converts the request, awaits the
 * engine and returns either the wrapped response or a ClientError. Response forwards next,
 * try_next and read_all to the engine's response and maps each piece through from_engine.
 */
#include "printer_http/client.h"

#include <fmt/format.h>

#include "printer_http/network_rule.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

namespace {

// A URL as our own error texts show it: without user name and password.
std::string url_for_errors(const base::Url& url) {
  // Works on a copy so the caller's URL keeps its credentials, while no error text shows them.
  base::Url copy = url;
  copy.username.clear();
  copy.password.clear();
  return copy.href();
}

BodyPiece from_engine(net::Piece piece) {
  switch (piece.kind) {
    // Data moves the bytes across and End becomes a default-constructed piece. The Error case
    // breaks out of the switch and is wrapped through read_error below.
    case net::Piece::Kind::Data: return BodyPiece{BodyPiece::Kind::Data, std::move(piece.data), std::nullopt};
    case net::Piece::Kind::End: return BodyPiece{};
    case net::Piece::Kind::Error: break;
  }
  return BodyPiece{BodyPiece::Kind::Error, {}, read_error(*piece.error)};
}

}  // namespace

net::RedirectPolicy printer_redirects(std::size_t max_hops) {
  net::RedirectPolicy policy;
  policy.follow = true;
  policy.max_hops = max_hops;
  // Each redirect target must pass the same printer-network rule as a request's own URL.
  policy.check = [](const net::Hop& hop) { return check_printer_network(hop.to); };
  policy.unresolvable_is_reply = true;
  policy.origin_bound = {"authorization", "cookie", "x-api-key"};
  return policy;
}

net::Request engine_request(Request r, const ClientSettings& settings) {
  net::Request out;
  out.method = std::move(r.method);
  out.url = std::move(r.url);
  out.headers = std::move(r.headers);
  // The default user agent is added only when the caller gave none.
  if (!net::has_header(out.headers, "user-agent")) out.headers.emplace_back("user-agent", settings.user_agent);
  // The engine writes the framing itself: an announced length of an empty body is an empty body.
  if (r.source) {
    out.source = std::move(r.source);
    out.source_length = r.source_length;
  } else if (!r.body.empty() || net::has_header(out.headers, "content-length")) {
    out.body = std::move(r.body);
  }
  auto& o = out.options;
  o.limits.connect = settings.connect_timeout;
  // Redirects are followed only when the request asks for it, and then at most max_hops times.
  if (r.follow_redirects) o.redirects = printer_redirects(settings.max_hops);
  o.gzip = true;
  if (!settings.ca_file.empty()) o.ca_file = settings.ca_file;
  // A proxy serves the internet; it cannot reach the printers.
  o.proxy = net::Proxy::Direct;
  o.unread_limit = settings.unread_limit;
  o.block_size = settings.block_size;
  o.receive_buffer = settings.receive_buffer;
  return out;
}

ClientError send_error(const net::Error& error) {
  const char* what = error.kind == net::ErrorKind::Redirect ? "error following redirect" : "error sending request";
  return ClientError::with_cause(fmt::format("{} for url ({})", what, url_for_errors(error.url)), error.message);
}

ClientError read_error(const net::Error& error) {
  // Decode errors get their own text, and every other kind counts as a read error.
  const char* what = error.kind == net::ErrorKind::Decode ? "error decoding the response body" : "error reading the response body";
  return ClientError::with_cause(what, error.message);
}

asio::awaitable<BodyPiece> Response::next() {
  auto piece = co_await response_.next();
  co_return from_engine(std::move(piece));
}

std::optional<BodyPiece> Response::try_next() {
  auto piece = response_.try_next();
  if (!piece) return std::nullopt;
  return from_engine(std::move(*piece));
}

asio::awaitable<BodyPiece> Response::read_all(std::size_t limit) {
  auto piece = co_await response_.read_all(limit);
  co_return from_engine(std::move(piece));
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::build(asio::any_io_executor ex, ClientSettings settings) {
  auto engine = net::Client::create(std::move(ex), settings.engine);
  // Failing to create the engine returns its error, and no client is made.
  if (!engine.ok()) return std::move(engine).take_error();
  return std::make_shared<HttpClient>(std::move(*engine), std::move(settings));
}

asio::awaitable<SendResult> HttpClient::send(Request request) {
  auto send = engine_->send(engine_request(std::move(request), settings_));
  net::SendResult sent = co_await std::move(send);
  // On failure the result carries no response, only the ClientError.
  if (!sent.ok()) co_return SendResult{std::nullopt, send_error(sent.error)};
  co_return SendResult{Response(std::move(*sent.response)), {}};
}

}  // namespace korvane::hub::printer_http
