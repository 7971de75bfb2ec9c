#pragma once
// A small MQTT 3.1.1 client over TLS for printer sessions. Two sides: `MqttRequests` queues
// subscriptions and publishes from any thread and never waits (a full queue refuses at once);
// `MqttClient` is polled by one task, connects when it has no connection and yields CONNACK,
// PUBLISH, SUBACK and PINGRESP events and connection errors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "korvane-bambu/mqtt_packet.h"
#include "korvane-bambu/tls.h"

namespace korvane::base {
class WaitList;
}  // namespace korvane::base

namespace korvane::bambu {

struct MqttOptions {
  std::string host;
  std::uint16_t port = 8883;
  std::string client_id;
  std::string username;
  std::string password;  // never logged, never part of an error text
  // Sent rounded up to whole seconds; a ping goes out when nothing was sent for this long, and
  // a ping unanswered for this long ends the connection.
  std::chrono::milliseconds keep_alive{15'000};
  bool clean_session = true;
  std::size_t max_incoming_packet = 1'048'576;
  std::size_t max_outgoing_packet = 65'536;
  // One limit for name lookup, TCP connect, TLS handshake and CONNECT/CONNACK together.
  std::chrono::milliseconds connect_timeout{5'000};
  std::size_t request_capacity = 16;
  // Without a configuration every attempt fails with `tls_error`.
  SharedClientConfig tls;
  std::string tls_error;
};

// A request waiting to be written.
struct MqttRequest {
  enum class Kind { Subscribe, Publish };
  Kind kind = Kind::Publish;
  std::string topic;
  std::string payload;  // Publish only
  std::uint8_t qos = 0;
};

// The bounded queue between the request side and the connection. Thread-safe.
class RequestQueue {
 public:
  RequestQueue(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t max_packet);
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Refuses at once, with the reason, when the queue is full or the packet would be too large.
  base::Status try_push(MqttRequest request);
  std::optional<MqttRequest> try_pop();
  // Discards every request not yet taken.
  void clear();
  std::size_t size() const;

 private:
  friend class MqttConnection;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<base::WaitList> writer_;  // the connection's writer, when it waits
  std::deque<MqttRequest> items_;
  std::size_t capacity_;
  std::size_t max_packet_;
};

// The request side; cheap to copy.
class MqttRequests {
 public:
  MqttRequests() = default;
  explicit MqttRequests(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}
  // QoS 0, retain false.
  base::Status publish(std::string topic, std::string payload) const;
  // QoS 0.
  base::Status subscribe(std::string topic) const;
  const std::shared_ptr<RequestQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<RequestQueue> queue_;
};

struct ConnectionError {
  // The CONNACK return code when the broker refused the connection.
  std::optional<std::uint8_t> refused_code;
  std::string text;
};

// CONNACK here is always an accepted one; a refused CONNACK comes as a ConnectionError.
using MqttEvent = std::variant<ConnAck, Publish, SubAck, PingResp, ConnectionError>;

class MqttConnection;

// The polling side. poll() and the destructor must run on one strand (a task's own executor);
// the destructor drops the connection without DISCONNECT.
class MqttClient {
 public:
  MqttClient(boost::asio::any_io_executor ex, MqttOptions options);
  ~MqttClient();
  MqttClient(MqttClient&&) noexcept;
  MqttClient& operator=(MqttClient&&) = delete;
  MqttClient(const MqttClient&) = delete;

  MqttRequests requests() const { return MqttRequests(queue_); }

  // The next event. Without a connection it makes one attempt first and gives its CONNACK or
  // its error. After an error the connection is gone; the next poll starts a new attempt.
  boost::asio::awaitable<MqttEvent> poll();

  // Drops the connection, if any, and discards every queued request.
  void reset();

 private:
  boost::asio::awaitable<MqttEvent> connect();

  MqttOptions options_;
  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<MqttConnection> connection_;
};

}  // namespace korvane::bambu
