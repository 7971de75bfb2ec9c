/*
 * Opens and runs MQTT 3.1.1 connections to a printer over TLS. connect() races run_attempt against
 * attempt_deadline. run_attempt resolves the host, connects, completes the handshake, sends
 * CONNECT and reads until CONNACK; attempt_deadline tears down the shared Attempt when the time
 * limit passes. An accepted attempt becomes an MqttConnection. In it, the poller's next_event
 * reads and parses packets inline, write_loop drains the RequestQueue and sends pings, and
 * keep_alive_loop decides when a ping is due or overdue. The queue's mutex guards its items as
 * well as the connection's stopping_ and ping_due_ flags, and the WaitList wakes the writer when
 * either changes. The first failure goes through stop(), and poll then drops the connection so
 * that the next poll reconnects.
 */
#include "korvane-bambu/mqtt_client.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/async.h"
#include "base/log.h"

namespace korvane::bambu {

namespace asio = boost::asio;
namespace log = base::log;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

namespace {

// The wire lines: the hub's log configuration limits this target on its own.
constexpr std::string_view kTarget = "korvane_bambu::mqtt";

// Checked before any debug text is built, so sessions that are not traced do no formatting work.
bool tracing() { return log::enabled(log::Level::Trace, kTarget); }
// The size of one read, for both the attempt and the open connection.
constexpr std::size_t kReadChunk = 2048;

// Whole seconds print as seconds and anything else as milliseconds: 5000 ms gives "5 s" and 1500
// ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The nonzero CONNACK return codes defined by MQTT 3.1.1. Any other value gets a generic text.
std::string connack_reason(std::uint8_t code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "unknown return code";
  }
}

// A fatal alert by which the printer turns our client away during the handshake: a printer that
// does not let this client in reports it the way a refused verification is reported.
std::optional<std::string> refusing_alert(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  // The value is cast through unsigned int, so a negative int does not sign-extend into the upper
  // bits of the packed OpenSSL error that the macros decode.
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return std::nullopt;
  const int reason = ERR_GET_REASON(code);
  // OpenSSL reports an alert received from the peer as SSL_AD_REASON_OFFSET plus the alert number.
  // Values outside that band are not received alerts.
  if (reason <= SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return std::nullopt;
  const char* name = nullptr;
  // Only alerts that mean the peer rejected this client are named. Any other alert falls through
  // to the generic handshake text.
  switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL_AD_HANDSHAKE_FAILURE: name = "handshake failure"; break;
    case SSL_AD_BAD_CERTIFICATE: name = "bad certificate"; break;
    case SSL_AD_UNSUPPORTED_CERTIFICATE: name = "unsupported certificate"; break;
    case SSL_AD_CERTIFICATE_REVOKED: name = "certificate revoked"; break;
    case SSL_AD_CERTIFICATE_EXPIRED: name = "certificate expired"; break;
    case SSL_AD_CERTIFICATE_UNKNOWN: name = "certificate unknown"; break;
    case SSL_AD_UNKNOWN_CA: name = "unknown CA"; break;
    case SSL_AD_ACCESS_DENIED: name = "access denied"; break;
    case SSL_AD_CERTIFICATE_REQUIRED: name = "certificate required"; break;
    default: return std::nullopt;
  }
  return fmt::format("TLS handshake failed: the printer refused this client (alert \"{}\"): client verification failed",
                     name);
}

std::string io_error_text(const error_code& ec) {
  // A plain EOF and a TLS stream truncated without close_notify both count as the broker closing
  // the connection.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "the broker closed the connection";
  return "connection lost: " + ec.message();
}

// Acknowledgement stands for several packet types, so its stored type supplies the name; every
// other alternative has a fixed name.
std::string_view type_name(const Packet& packet) {
  struct Visitor {
    std::string_view operator()(const ConnAck&) const { return packet_name(PacketType::ConnAck); }
    std::string_view operator()(const Publish&) const { return packet_name(PacketType::Publish); }
    std::string_view operator()(const SubAck&) const { return packet_name(PacketType::SubAck); }
    std::string_view operator()(const PingResp&) const { return packet_name(PacketType::PingResp); }
    std::string_view operator()(const Acknowledgement& a) const { return packet_name(a.type); }
  };
  return std::visit(Visitor{}, packet);
}

// Everything a successful attempt hands to MqttConnection, including the reader with any partial
// packet state it holds.
struct Opened {
  std::unique_ptr<Stream> stream;
  PacketReader reader;
  std::vector<std::uint8_t> leftover;  // bytes read after the CONNACK
  ConnAck ack;
};
using AttemptResult = std::variant<Opened, ConnectionError>;

// The parts of one connection attempt that the deadline must be able to stop.
struct Attempt {
  Attempt(asio::any_io_executor ex, asio::ssl::context& ctx)
      : resolver(ex), stream(std::make_unique<Stream>(ex, ctx)) {}
  // done is set just before the stream is moved into Opened. After a success, cancel therefore
  // neither closes the handed-over connection nor dereferences the emptied pointer.
  void cancel() {
    if (done) return;
    resolver.cancel();  // name lookup ignores per-operation cancellation
    error_code ignored;
    // Closing the socket makes a pending connect, handshake, read or write complete with an error.
    stream->lowest_layer().close(ignored);
  }
  tcp::resolver resolver;
  std::unique_ptr<Stream> stream;
  bool done = false;
};

// Attempt failures carry no refused code; only a refusing CONNACK sets one.
ConnectionError failure(std::string text) { return ConnectionError{std::nullopt, std::move(text)}; }

asio::awaitable<AttemptResult> run_attempt(std::shared_ptr<Attempt> a, const MqttOptions& o) {
  error_code ec;
  // Every step redirects its error into ec instead of throwing, so each failure returns a
  // ConnectionError naming the step that failed.
  const auto endpoints = co_await a->resolver.async_resolve(o.host, std::to_string(o.port),
                                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(fmt::format("cannot resolve {}: {}", o.host, ec.message()));
  co_await asio::async_connect(a->stream->lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(fmt::format("cannot connect to {}:{}: {}", o.host, o.port, ec.message()));

  SSL* ssl = a->stream->native_handle();
  // Buffers go back to the allocator while the connection idles; a hub holds many sessions.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  error_code not_ip;
  asio::ip::make_address(o.host, not_ip);
  // SNI is set only when the host is non-empty and does not parse as an IP address.
  if (not_ip && !o.host.empty()) SSL_set_tlsext_host_name(ssl, o.host.c_str());
  co_await a->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (auto alert = refusing_alert(ec)) co_return failure(*alert);
    co_return failure("TLS handshake failed: " + handshake_error_text(ssl, ec));
  }

  // Rounded up to whole seconds and capped at the 16-bit field: 15000 ms gives 15, 1500 ms gives 2
  // and 1 ms gives 1.
  const std::uint16_t keep_alive_sec = static_cast<std::uint16_t>(
      std::min<std::int64_t>(65535, (o.keep_alive.count() + 999) / 1000));
  const ConnectFields fields{o.client_id, o.username, o.password, keep_alive_sec, o.clean_session};
  auto connect = encode_connect(fields);
  if (!connect) co_return failure(connect.error());
  // Uses the same outgoing limit that the queue applies to SUBSCRIBE and PUBLISH.
  if (connect->size() > o.max_outgoing_packet) {
    co_return failure(fmt::format("outgoing CONNECT packet of {} bytes exceeds the limit of {} bytes",
                                  connect->size(), o.max_outgoing_packet));
  }
  if (tracing()) log::trace(kTarget, "mqtt → {}", debug_text(fields));
  co_await asio::async_write(*a->stream, asio::buffer(*connect), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(io_error_text(ec));

  // The reader keeps partial packets across reads. next advances the input past the bytes it
  // consumed and returns an empty optional when it needs more.
  PacketReader reader(o.max_incoming_packet);
  std::array<std::uint8_t, kReadChunk> buffer;
  for (;;) {
    const std::size_t n = co_await a->stream->async_read_some(asio::buffer(buffer),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // In TLS 1.3 a printer judges our client after our side of the handshake is done, so its
      // refusal arrives here.
      if (auto alert = refusing_alert(ec)) co_return failure(*alert);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return failure("the broker closed the connection before CONNACK");
      co_return failure(io_error_text(ec));
    }
    std::span<const std::uint8_t> input(buffer.data(), n);
    auto packet = reader.next(input);
    if (!packet) co_return failure(packet.error());
    if (!*packet) continue;
    if (tracing()) log::trace(kTarget, "mqtt ← {}", debug_text(**packet));
    // Any packet other than CONNACK arriving first ends the attempt.
    const auto* ack = std::get_if<ConnAck>(&**packet);
    if (ack == nullptr) {
      co_return failure(fmt::format("protocol error: the broker sent {} before CONNACK", type_name(**packet)));
    }
    // A nonzero return code is a refusal. The error keeps the code, so callers can tell it apart
    // from I/O failures.
    if (ack->return_code != 0) {
      co_return ConnectionError{ack->return_code,
                                fmt::format("connection refused by the broker: {} (return code {})",
                                            connack_reason(ack->return_code), ack->return_code)};
    }
    // Whatever the last read brought beyond the CONNACK becomes leftover, which the connection
    // parses before its first read.
    a->done = true;
    co_return Opened{std::move(a->stream), std::move(reader), std::vector<std::uint8_t>(input.begin(), input.end()),
                     *ack};
  }
}

// Holds the Attempt by shared pointer, so the resolver and stream outlive whichever side of the
// race ends first.
asio::awaitable<void> attempt_deadline(std::shared_ptr<Attempt> a, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Expired, or the whole attempt was cancelled: either way nothing of it may keep running.
  a->cancel();
}

}  // namespace

// --- The queue ---------------------------------------------------------------------------------

RequestQueue::RequestQueue(asio::any_io_executor ex, std::size_t capacity, std::size_t max_packet)
    : mutex_(std::make_shared<std::mutex>()),
      writer_(std::make_shared<base::WaitList>(std::move(ex), mutex_)),
      capacity_(capacity),
      max_packet_(max_packet) {}

RequestQueue::~RequestQueue() = default;

base::Status RequestQueue::try_push(MqttRequest request) {
  const bool subscribe = request.kind == MqttRequest::Kind::Subscribe;
  // MQTT strings carry a 16-bit length, which makes 65535 bytes the longest topic.
  if (request.topic.size() > 65535) return base::err("topic longer than MQTT allows");
  const std::size_t size =
      subscribe ? subscribe_packet_size(request.topic) : publish_packet_size(request.topic, request.payload);
  // Size is checked before the lock is taken, so an oversized request is refused even when the
  // queue has room.
  if (size > max_packet_) {
    return base::err(fmt::format("outgoing {} packet of {} bytes exceeds the limit of {} bytes",
                                 subscribe ? "SUBSCRIBE" : "PUBLISH", size, max_packet_));
  }
  std::unique_lock lock(*mutex_);
  // Only requests the writer has not taken count toward the capacity: with capacity 16, the
  // seventeenth waiting request is refused.
  if (items_.size() >= capacity_)
    return base::err(fmt::format("request queue is full ({} requests waiting)", items_.size()));
  items_.push_back(std::move(request));
  // Wakes the writer if it is waiting. With no connection open, the request stays queued for the
  // next connection, because the client passes the same queue to each one.
  writer_->wake_one();
  return {};
}

std::optional<MqttRequest> RequestQueue::try_pop() {
  std::unique_lock lock(*mutex_);
  if (items_.empty()) return std::nullopt;
  MqttRequest r = std::move(items_.front());
  items_.pop_front();
  return r;
}

void RequestQueue::clear() {
  std::unique_lock lock(*mutex_);
  items_.clear();
}

std::size_t RequestQueue::size() const {
  std::unique_lock lock(*mutex_);
  return items_.size();
}

// A default-constructed MqttRequests has no queue and refuses every request.
base::Status MqttRequests::publish(std::string topic, std::string payload) const {
  if (!queue_) return base::err("no MQTT client");
  return queue_->try_push(MqttRequest{MqttRequest::Kind::Publish, std::move(topic), std::move(payload), 0});
}

base::Status MqttRequests::subscribe(std::string topic) const {
  if (!queue_) return base::err("no MQTT client");
  return queue_->try_push(MqttRequest{MqttRequest::Kind::Subscribe, std::move(topic), {}, 0});
}

// --- One open connection -----------------------------------------------------------------------

// The poller reads the stream itself: a report goes from the socket to the caller in the same
// coroutine, without a hand-off through a queue (each hand-off is a post, and on a pool of threads
// a post wakes another thread). The writer and the keep-alive run as two coroutines beside it on
// the poller's strand. The first failure closes everything and is reported once.
class MqttConnection : public std::enable_shared_from_this<MqttConnection> {
 public:
  // input_ starts as a view of leftover_. This relies on leftover_ being declared before input_,
  // so it is already filled when the view is built.
  MqttConnection(asio::any_io_executor ex, Opened opened, std::shared_ptr<RequestQueue> queue,
                 const MqttOptions& options)
      : stream_(std::move(opened.stream)),
        reader_(std::move(opened.reader)),
        leftover_(std::move(opened.leftover)),
        input_(leftover_),
        queue_(std::move(queue)),
        keep_alive_timer_(ex),
        keep_alive_(options.keep_alive),
        last_sent_(Clock::now()) {}

  // Both coroutines hold a shared pointer to the connection, so it lives until they end even after
  // the client has dropped it. They run on the executor given here, which keeps their
  // unsynchronised fields on the poller's strand.
  void start(asio::any_io_executor ex) {
    auto self = shared_from_this();
    asio::co_spawn(ex, [self]() { return self->write_loop(); }, asio::detached);
    asio::co_spawn(ex, [self]() { return self->keep_alive_loop(); }, asio::detached);
  }

  // Runs on the strand of the writer and the keep-alive; one call at a time.
  asio::awaitable<MqttEvent> next_event() {
    // self keeps the connection alive across suspension, even if the client resets connection_
    // meanwhile.
    auto self = shared_from_this();
    for (;;) {
      // Buffered bytes are parsed before any new read, so packets that arrived together in one
      // chunk are returned one per call.
      while (!stopped_ && !input_.empty()) {
        auto packet = reader_.next(input_);
        if (!packet) {
          fail(packet.error());
          break;
        }
        // An incomplete packet: the reader has kept its bytes and needs another read.
        if (!*packet) break;
        if (auto event = handle(std::move(**packet))) co_return std::move(*event);
      }
      if (stopped_) co_return closed();
      error_code ec;
      const std::size_t n =
          co_await stream_->async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      // A session that is being ended stops here; its connection was not lost.
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      // A cancelled poll ends with a thrown operation_aborted rather than a ConnectionError event.
      if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (stopped_) co_return closed();  // the writer or the keep-alive failed meanwhile
      if (ec) {
        fail(io_error_text(ec));
        co_return closed();
      }
      // The new bytes are viewed in buffer_, which is not read into again until input_ is used up.
      input_ = std::span<const std::uint8_t>(buffer_.data(), n);
    }
  }

  void close() { stop(std::nullopt); }

 private:
  // Only the first call has any effect, so the first error text is the one reported and later
  // failures from the other coroutines are dropped.
  void stop(std::optional<std::string> error) {
    if (stopped_) return;
    stopped_ = true;
    error_ = std::move(error);
    error_code ignored;
    // Closing the socket ends the pending read and any write with an error. Cancelling the timer
    // wakes keep_alive_loop, which then sees stopped_.
    stream_->lowest_layer().close(ignored);
    keep_alive_timer_.cancel();
    // stopping_ is set under the queue's mutex and every waiter is woken. The writer therefore
    // either sees the flag before it waits or is woken from its wait and returns.
    std::unique_lock lock(*queue_->mutex_);
    stopping_ = true;
    queue_->writer_->wake_all();
  }
  void fail(std::string text) { stop(std::move(text)); }

  // With no recorded error, as after close(), the generic text is used.
  ConnectionError closed() const { return failure(error_.value_or("the connection was closed")); }

  // The event a packet gives the poller, if any; a protocol error ends the connection.
  std::optional<MqttEvent> handle(Packet packet) {
    if (tracing()) log::trace(kTarget, "mqtt ← {}", debug_text(packet));
    if (std::holds_alternative<PingResp>(packet)) {
      ping_outstanding_ = false;
      return PingResp{};
    }
    if (auto* publish = std::get_if<Publish>(&packet)) {
      // Only QoS 0 is ever subscribed. A QoS 1 or 2 message would need an acknowledgement that
      // this client never sends, so it ends the connection.
      if (publish->qos != 0) {
        fail(fmt::format("protocol error: the broker sent a QoS {} message on a QoS 0 subscription", publish->qos));
        return std::nullopt;
      }
      return std::move(*publish);
    }
    if (auto* suback = std::get_if<SubAck>(&packet)) return std::move(*suback);
    // fail() sets stopped_, so next_event stops parsing and returns closed().
    if (std::holds_alternative<ConnAck>(packet)) fail("protocol error: the broker sent a second CONNACK");
    return std::nullopt;  // acknowledgements of nothing we sent: ignored
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    try {
      for (;;) {
        std::optional<MqttRequest> request;
        bool ping = false;
        {
          std::unique_lock lock(*queue_->mutex_);
          for (;;) {
            if (stopping_) co_return;
            // A due ping goes out before any queued request, so a long queue cannot delay the
            // keep-alive.
            if (ping_due_) {
              ping_due_ = false;
              ping = true;
              break;
            }
            if (!queue_->items_.empty()) {
              request = std::move(queue_->items_.front());
              queue_->items_.pop_front();
              break;
            }
            co_await queue_->writer_->wait(lock);
            // The lock is not held when the wait returns, so it is taken again before the flags
            // and items are checked once more.
            lock.lock();
          }
        }
        std::string bytes;
        if (ping) {
          bytes = encode_pingreq();
          log::trace(kTarget, "mqtt → PINGREQ");
          // Marked before the write: the answer can be read before the write completes, and a
          // mark set afterwards would then stay and end a healthy connection.
          ping_outstanding_ = true;
          ping_sent_ = Clock::now();
        } else if (request->kind == MqttRequest::Kind::Subscribe) {
          // Packet ids wrap: after 65535 the counter reaches 0, which MQTT does not allow as an
          // id, so it moves on to 1.
          if (next_packet_id_ == 0) next_packet_id_ = 1;
          auto encoded = encode_subscribe(next_packet_id_++, request->topic, request->qos);
          if (!encoded) {
            fail(encoded.error());
            co_return;
          }
          bytes = std::move(*encoded);
          log::trace(kTarget, "mqtt → SUBSCRIBE topic={} qos={}", request->topic, request->qos);
        } else {
          // The false argument is the retain flag, matching the documented QoS 0, retain false
          // publish.
          auto encoded = encode_publish(request->topic, request->payload, false);
          if (!encoded) {
            fail(encoded.error());
            co_return;
          }
          bytes = std::move(*encoded);
          log::trace(kTarget, "mqtt → PUBLISH topic={} payload_bytes={}", request->topic, request->payload.size());
        }
        error_code ec;
        co_await asio::async_write(*stream_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          fail(io_error_text(ec));
          co_return;
        }
        // Every completed write counts as activity, so keep_alive_loop asks for a ping only after
        // keep_alive_ has passed with nothing sent.
        last_sent_ = Clock::now();
      }
    } catch (const std::exception& e) {
      // Any exception from waiting or writing is treated as a failure of the whole connection.
      fail(fmt::format("connection lost: {}", e.what()));
    }
  }

  asio::awaitable<void> keep_alive_loop() {
    auto self = shared_from_this();
    if (keep_alive_.count() <= 0) co_return;  // 0 turns keep-alive off, as in the protocol
    try {
      for (;;) {
        const auto now = Clock::now();
        Clock::time_point wake;
        // While a ping is unanswered, the deadline is keep_alive_ after it was sent. With 15 s, a
        // ping sent at t=30 s and still open at t=45 s ends the connection.
        if (ping_outstanding_) {
          if (now >= ping_sent_ + keep_alive_) {
            fail(fmt::format("keep-alive: the broker did not answer a ping within {}", duration_text(keep_alive_)));
            co_return;
          }
          wake = ping_sent_ + keep_alive_;
        } else if (now >= last_sent_ + keep_alive_) {
          {
            // The connection has been idle for a full interval, so the writer is asked for a ping.
            // The loop checks again one interval later, by which time the ping is normally
            // outstanding.
            std::unique_lock lock(*queue_->mutex_);
            ping_due_ = true;
            queue_->writer_->wake_all();
          }
          wake = now + keep_alive_;
        } else {
          // Sleeps until a full interval has passed since the last write. Writes made in the
          // meantime move that point later, and the next round sees the new point.
          wake = last_sent_ + keep_alive_;
        }
        keep_alive_timer_.expires_at(wake);
        error_code ec;
        co_await keep_alive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancel from stop() also ends the wait here. The wait's error is ignored and stopped_
        // decides whether to exit.
        if (stopped_) co_return;
      }
    } catch (const std::exception& e) {
      fail(fmt::format("connection lost: {}", e.what()));
    }
  }

  std::unique_ptr<Stream> stream_;
  PacketReader reader_;
  std::vector<std::uint8_t> leftover_;  // bytes that came with the CONNACK
  std::span<const std::uint8_t> input_;  // read and not yet parsed
  std::array<std::uint8_t, kReadChunk> buffer_;
  std::shared_ptr<RequestQueue> queue_;
  asio::steady_timer keep_alive_timer_;
  std::chrono::milliseconds keep_alive_;
  std::optional<std::string> error_;
  bool stopped_ = false;
  // Guarded by the queue's mutex: the writer waits on it.
  bool stopping_ = false;
  // Set by keep_alive_loop and cleared by the writer when it sends the ping.
  bool ping_due_ = false;
  // Touched only on the strand.
  bool ping_outstanding_ = false;
  // Written by the writer after each write and read by keep_alive_loop to time the next ping.
  Clock::time_point last_sent_;
  Clock::time_point ping_sent_;
  // Starts at 1; write_loop skips 0 when the counter wraps.
  std::uint16_t next_packet_id_ = 1;
};

// --- The polling side --------------------------------------------------------------------------

MqttClient::MqttClient(asio::any_io_executor ex, MqttOptions options)
    : options_(std::move(options)),
      queue_(std::make_shared<RequestQueue>(std::move(ex), options_.request_capacity, options_.max_outgoing_packet)) {}

MqttClient::MqttClient(MqttClient&&) noexcept = default;

MqttClient::~MqttClient() {
  // close() only stops the connection; its coroutines still hold it and finish once they see the
  // stop.
  if (connection_) connection_->close();
}

void MqttClient::reset() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  // Queued requests are discarded only here; a lost connection keeps them for the next connection.
  queue_->clear();
}

asio::awaitable<MqttEvent> MqttClient::poll() {
  // With no connection, this poll is the connection attempt and returns its CONNACK or its error.
  if (!connection_) co_return co_await connect();
  MqttEvent event = co_await connection_->next_event();
  // After any error the connection is dropped, so the next poll starts a new attempt.
  if (std::holds_alternative<ConnectionError>(event)) {
    connection_->close();
    connection_.reset();
  }
  co_return event;
}

asio::awaitable<MqttEvent> MqttClient::connect() {
  using namespace asio::experimental::awaitable_operators;
  // Without a TLS configuration, no network work is done at all.
  if (!options_.tls) co_return failure(options_.tls_error);
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(ex, options_.tls->context());
  // Both coroutines share the Attempt, and whichever finishes first cancels the other.
  auto outcome = co_await (run_attempt(attempt, options_) || attempt_deadline(attempt, options_.connect_timeout));
  // A cancelled attempt may still have finished one way or the other; the caller is gone.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // Throwing here means a caller that cancelled gets operation_aborted, and no connection is kept
  // from the attempt.
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  // The attempt's own variant comes flattened: Opened, ConnectionError, then the deadline.
  if (std::holds_alternative<std::monostate>(outcome)) {
    co_return failure(fmt::format("connection attempt timed out after {}", duration_text(options_.connect_timeout)));
  }
  if (auto* error = std::get_if<ConnectionError>(&outcome)) co_return std::move(*error);
  auto& opened = std::get<Opened>(outcome);
  // The CONNACK is copied out before opened is moved into the connection.
  const ConnAck ack = opened.ack;
  connection_ = std::make_shared<MqttConnection>(ex, std::move(opened), queue_, options_);
  // The writer starts before the CONNACK is returned, so requests queued before or between
  // connections are sent as soon as it runs.
  connection_->start(ex);
  co_return ack;
}

}  // namespace korvane::bambu
