#pragma once
// HTTP exchanges over libcurl's multi interface, driven by the run time's io_context. One
// exchange is one request and its reply: redirects are not followed, so callers check each hop
// themselves. Bodies stream: the transfer pauses while unread bytes wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"

namespace korvane::shell::plugins {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientSettings {
  // Extra trust anchors (tests use a CA of their own); the system store otherwise.
  std::optional<std::filesystem::path> ca_file;
  // Unread reply bytes held before the transfer pauses.
  std::size_t buffer_limit = 1 << 20;
};

struct HttpRequest {
  std::string method = "GET";
  base::Url url;
  HeaderList headers;
  std::string body;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpHead {
  std::uint16_t status = 0;
  std::string status_text;
  HeaderList headers;  // in arrival order, names as sent

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpExchange {
 public:
  struct Transfer;
  explicit HttpExchange(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~HttpExchange();  // cancels a transfer that is still running
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Completes when the final reply head has arrived, or with the failure.
  asio::awaitable<base::Result<HttpHead>> head();
  // Up to `max` bytes of the body; an empty string once it has ended.
  asio::awaitable<base::Result<std::string>> read(std::size_t max);
  // Stops the transfer; waiting and later calls fail with "request cancelled".
  void cancel();

 private:
  std::shared_ptr<Transfer> t_;
};

class HttpClient {
 public:
  struct Impl;
  static std::shared_ptr<HttpClient> create(asio::any_io_executor ex, HttpClientSettings settings = {});
  ~HttpClient();

  // Checks the request's headers and starts it. Header names must be tokens and values must not
  // hold line breaks; headers that carry the message framing (Host, Content-Length,
  // Transfer-Encoding, Connection and the like) are set by the client and dropped when given.
  // The environment's proxy settings apply, except to loopback hosts.
  base::Result<std::unique_ptr<HttpExchange>> start(HttpRequest request);

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and "localhost" names.
bool is_loopback_host(const base::Url& url);

}  // namespace korvane::shell::plugins
