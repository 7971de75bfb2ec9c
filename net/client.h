#pragma once
// The one HTTP engine: libcurl's multi interface driven by the run time's io_context. Redirects
// are re-issued by our own loop (each hop checked by the caller), reply bodies are read piece by
// piece with back-pressure, request bodies stream from a source, and nothing is ever logged by
// the library (it would print Authorization).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"
#include "net/head.h"
#include "net/request.h"

namespace korvane::net {

namespace asio = boost::asio;

enum class ErrorKind {
  Invalid,    // the request was refused before anything was sent
  Transport,  // name lookup, connection, TLS or protocol failure
  Timeout,    // a limit of the request's options
  Redirect,   // a hop refused (too many, a Location that does not resolve, the caller's check)
  Body,       // the request body's source failed or did not match its length
  TooLarge,   // the reply body passed the body limit
  Decode,     // the reply body is no valid gzip
  Cancelled,  // the request's cancel token
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
  base::Url url;  // the URL of the hop it happened on (may hold credentials: not for logs)
};

// A Set-Cookie header of any hop, with the URL that sent it.
struct SetCookie {
  base::Url url;
  std::string value;
};

struct Piece {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  Bytes data;
  std::optional<Error> error;
};

// A reply whose head has arrived. One reader at a time; dropping it abandons the rest of the body
// (and its connection).
class Response {
 public:
  struct Impl;
  Response();
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const Head& head() const;
  // Every Set-Cookie of every hop, in arrival order.
  const std::vector<SetCookie>& cookies() const;
  // The next piece of the body, waiting for it. A cancelled wait throws operation_aborted.
  asio::awaitable<Piece> next();
  // The next piece only if it is at hand.
  std::optional<Piece> try_next();
  // The body up to `limit` bytes (the rest is left unread), or the first error.
  asio::awaitable<Piece> read_all(std::size_t limit);
  // Hands a read piece's memory back for the pieces still to come: a reader that keeps up with a
  // fast body then fills the same few buffers rather than fresh pages for every block.
  void recycle(Bytes used);

 private:
  std::unique_ptr<Impl> impl_;
};

struct SendResult {
  std::optional<Response> response;
  Error error;
  bool ok() const { return response.has_value(); }
};

struct ClientSettings {
  // An idle cached connection older than this is not used again.
  std::chrono::seconds pool_idle{90};
};

class Client {
 public:
  struct Impl;
  // "HTTP client error: {}" when the library cannot be set up.
  static base::Result<std::shared_ptr<Client>> create(asio::any_io_executor ex, ClientSettings settings = {});
  explicit Client(std::shared_ptr<Impl> impl);
  ~Client();

  // Checks and sends the request, following redirects as its policy says; completes once a final
  // head has arrived. Abandoning the wait (its cancellation slot) abandons the request.
  asio::awaitable<SendResult> send(Request request);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::net
