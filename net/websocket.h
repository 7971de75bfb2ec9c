#pragma once
// A WebSocket client (RFC 6455, client role) over TCP for ws:// and TLS for wss:// addresses.
// TLS verifies the peer's chain and its name (DNS name, or IP address for IP literals) and sends
// SNI for DNS names only. Beast stays inside websocket.cpp; this header names none of it.
//
// One read and one write may be outstanding at the same time, and a close may run beside a read;
// every operation must run on the executor the socket was opened with (give it a strand when two
// coroutines share the socket).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"

namespace korvane::net {

struct WebSocketOptions {
  // Trusted instead of the system's store for wss:// when set.
  std::string ca_file;
  // One limit for resolving, TCP connect, TLS and the opening handshake together; also bounds the
  // wait for the host's answer to our close frame.
  std::chrono::milliseconds open_timeout{15000};
  // Sent with the opening request after the handshake's own headers. Values with a control
  // character other than tab are refused before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What one read gave: `size` bytes of one message (a message may come in several reads), or the
// end of the stream once the close handshake is done or the connection ended.
struct WebSocketRead {
  std::size_t size = 0;
  bool text = false;          // the message is a text message
  bool message_done = false;  // these bytes end their message
  bool ended = false;         // the stream has ended; nothing more will come
};

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Opens `url` (scheme ws or wss, a host, an optional port; path and query form the request
  // target). The error is a short description: which step failed, the host and port, and the
  // system's or the library's reason; it never holds a header value.
  static boost::asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> open(boost::asio::any_io_executor ex,
                                                                              const base::Url& url,
                                                                              WebSocketOptions options);

  // Sends one binary message and waits until it is written to the connection.
  boost::asio::awaitable<base::Status> send_binary(std::span<const std::uint8_t> bytes);
  // Reads the next piece of message data into `buffer`. Pings are answered and pongs dropped on
  // the way; the host's close frame is answered and then reads as `ended`.
  boost::asio::awaitable<base::Result<WebSocketRead>> read_some(std::span<std::uint8_t> buffer);
  // Sends a close frame without status code and waits for the host's answer (within the
  // open_timeout); the connection is closed afterwards.
  boost::asio::awaitable<base::Status> close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::net
