#pragma once
// How printer traffic goes through the HTTP engine: the options every printer request carries
// (never a proxy, gzip, our user agent, redirects checked hop by hop against the printer-network
// rule) and the error texts the page sees.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"
#include "net/client.h"
#include "net/head.h"
#include "net/request.h"
#include "printer_http/error.h"
#include "printer_http/http_text.h"

namespace korvane::hub::printer_http {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using BodySource = net::BodySource;

struct ClientSettings {
  net::ClientSettings engine;  // the connection pool
  std::chrono::milliseconds connect_timeout{15000};
  std::string user_agent = "KorvaneHub/1.0.245";
  // Redirects followed at most; one more fails with "too many redirects" (a chain of 10 URLs).
  std::size_t max_hops = 9;
  std::string ca_file;  // empty: the library's own bundle
  std::size_t receive_buffer = 256 * 1024;
  // Reply bytes gather in blocks of about this size, so a reader takes them without copying.
  std::size_t block_size = 1024 * 1024;
  // Unread reply bytes beyond this pause the connection until the reader catches up.
  std::size_t unread_limit = 4 * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  base::Url url;
  HeaderPairs headers;  // lower-case names; values already checked
  // Sent when not empty, or (empty) when the headers announce a content-length.
  std::string body;
  // Instead of `body`: a streamed body of exactly source_length bytes.
  std::shared_ptr<BodySource> source;
  std::uint64_t source_length = 0;
  bool follow_redirects = true;
};

struct BodyPiece {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  Bytes data;
  std::optional<ClientError> error;
};

// A reply whose head has arrived. Dropping it abandons the rest of the body (and its connection).
class Response {
 public:
  Response() = default;
  explicit Response(net::Response response) : response_(std::move(response)) {}

  const net::Head& head() const { return response_.head(); }
  // The next piece of the body, waiting for it; cancellable.
  asio::awaitable<BodyPiece> next();
  // The next piece only if it is at hand.
  std::optional<BodyPiece> try_next();
  // The body up to `limit` bytes (the rest is left unread), or the first error.
  asio::awaitable<BodyPiece> read_all(std::size_t limit);

 private:
  net::Response response_;
};

struct SendResult {
  std::optional<Response> response;
  ClientError error;
  bool ok() const { return response.has_value(); }
};

// The redirect rule of printer traffic: at most `max_hops` hops, each to a printer-network URL, a
// Location that does not resolve answered as the reply, credentials kept to their origin.
net::RedirectPolicy printer_redirects(std::size_t max_hops);

// The engine's request for a printer request under `settings`.
net::Request engine_request(Request request, const ClientSettings& settings);

// The texts the page sees: send failures name the URL (without user name and password) the
// failure happened on; body failures keep the prefix of their kind.
ClientError send_error(const net::Error& error);
ClientError read_error(const net::Error& error);

class HttpClient {
 public:
  HttpClient(std::shared_ptr<net::Client> engine, ClientSettings settings)
      : engine_(std::move(engine)), settings_(std::move(settings)) {}
  // "HTTP client error: {}" when the library cannot be set up.
  static base::Result<std::shared_ptr<HttpClient>> build(asio::any_io_executor ex, ClientSettings settings);
  // Sends and follows redirects; answers once a final head has arrived. Abandoning the wait
  // abandons the request.
  asio::awaitable<SendResult> send(Request request);

 private:
  std::shared_ptr<net::Client> engine_;
  ClientSettings settings_;
};

}  // namespace korvane::hub::printer_http
