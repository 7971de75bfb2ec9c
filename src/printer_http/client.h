#pragma once
// The HTTP client of all printer traffic: libcurl's multi interface driven by Asio, redirects
// re-issued by our code (each hop checked by the printer-network rule), gzip decoded here,
// reply bodies read piece by piece with back-pressure, request bodies streamed from a source.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"
#include "printer_http/error.h"
#include "printer_http/head.h"

namespace korvane::hub::printer_http {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds pool_idle{90};
  std::string user_agent = "KorvaneHub/1.0.245";
  // A redirect answered when the chain already holds this many URLs fails ("too many redirects").
  std::size_t max_chain = 10;
  std::string ca_file;  // empty: the library's own bundle
  std::size_t receive_buffer = 256 * 1024;
  // Reply bytes gather in blocks of about this size, so a reader takes them without copying.
  std::size_t block_size = 1024 * 1024;
  // Unread reply bytes beyond this pause the connection until the reader catches up.
  std::size_t unread_limit = 4 * 1024 * 1024;
};

// A request body handed to the connection as it takes it. Called on the client's own strand.
class BodySource {
 public:
  virtual ~BodySource() = default;
  struct Read {
    enum class Kind { Data, Pause, End, Fail };
    Kind kind;
    std::size_t size = 0;
  };
  // Pause: `wake` is called (from any thread, at most once) when reading may go on.
  virtual Read read(char* buffer, std::size_t capacity, std::function<void()> wake) = 0;
  // The text of a Fail.
  virtual std::string failure() const = 0;
  // The connection no longer reads.
  virtual void detach() = 0;
};

struct Request {
  std::string method = "GET";
  base::Url url;
  HeaderPairs headers;  // lower-case names; values already checked
  std::string body;     // sent when not empty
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

class Transfer;

// A reply whose head has arrived. Dropping it abandons the rest of the body (and its connection).
class Response {
 public:
  Response();
  Response(ResponseHead head, std::shared_ptr<Transfer> transfer, bool gzip);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const;
  // The next piece of the body, waiting for it; cancellable.
  asio::awaitable<BodyPiece> next();
  // The next piece only if it is at hand.
  std::optional<BodyPiece> try_next();
  // The body up to `limit` bytes (the rest is left unread), or the first error.
  asio::awaitable<BodyPiece> read_all(std::size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SendResult {
  std::optional<Response> response;
  ClientError error;
  bool ok() const { return response.has_value(); }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // "HTTP client error: {}" when the library cannot be set up.
  static base::Result<std::shared_ptr<HttpClient>> build(asio::any_io_executor ex, ClientSettings settings);
  // Sends and follows redirects; answers once a final head has arrived. Abandoning the wait
  // abandons the request.
  virtual asio::awaitable<SendResult> send(Request request) = 0;
};

}  // namespace korvane::hub::printer_http
