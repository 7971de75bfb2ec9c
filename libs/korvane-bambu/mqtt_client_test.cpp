/*
 * Tests MqttClient end to end against ScriptedPeer, a TLS server on a loopback port that runs a
 * per-test script on its own thread and reads and writes raw MQTT bytes through PeerLink. Each
 * test builds client options with options_for, which trusts the certificate World issues for
 * kSerial. It drives the client inside run, a coroutine on a fresh io_context, and checks each
 * poll result with expect. What the peer thread sees comes back through promises, or is checked
 * after ScriptedPeer's destructor has shut its sockets and joined the thread.
 */
#include "korvane-bambu/mqtt_client.h"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = base::log;
using namespace std::chrono_literals;
using namespace std::string_literals;
using tcp = asio::ip::tcp;
using test::Pki;

constexpr const char* kSerial = "01P00A391800001";
constexpr const char* kCode = "acc355-c0de";

// Members initialise in declaration order, and each later one uses earlier ones: both keys, then
// the self-signed root, then a leaf named after kSerial and signed by that root, then the root in
// DER form; reordering the fields would read paths not yet set.
struct World {
  Pki pki;
  fs::path root_key = pki.key("root", "P-256");
  fs::path leaf_key = pki.key("leaf", "P-256");
  fs::path root = pki.root("root", root_key, "/CN=Test Root");
  fs::path leaf = pki.issue("leaf", leaf_key, std::string("/CN=") + kSerial, root, root_key,
                            "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth");
  test::Bytes root_der = Pki::der(root);
  RootCerts roots() const { return {root_der}; }
};

// Made once per test process; its folder goes when the process ends.
World& world() {
  // Built on the first call and shared afterwards, so the certificate every ScriptedPeer serves
  // chains to the root every options_for trusts.
  static World w;
  return w;
}

// A client packet as the peer read it: its first byte and its body.
struct ClientPacket {
  std::uint8_t first = 0;
  std::string body;
  std::string bytes() const;
};

// MQTT remaining-length encoding: seven bits per byte, least significant first, high bit set while
// more follow; n = 321 gives 0xC1 then 0x02, and the do-while makes n = 0 a single zero byte.
std::string length_bytes(std::size_t n) {
  std::string out;
  do {
    char b = static_cast<char>(n % 128);
    n /= 128;
    if (n) b = static_cast<char>(b | 0x80);
    out += b;
  } while (n);
  return out;
}

// Rebuilds the packet exactly as sent, so tests compare it byte for byte with what the encode_*
// functions produce.
std::string ClientPacket::bytes() const { return std::string(1, static_cast<char>(first)) + length_bytes(body.size()) + body; }

// One accepted connection, driven with blocking calls from the peer's thread.
class PeerLink {
 public:
  explicit PeerLink(asio::ssl::stream<tcp::socket>& stream) : stream_(stream) {}
  // Parses one packet: the first byte, a length gathered seven bits at a time until a byte without
  // the high bit, then exactly that many body bytes. Any failed read, including the client closing
  // or the destructor shutting the socket, throws and becomes nullopt, which is how scripts and
  // drain detect the end of the connection.
  std::optional<ClientPacket> read() {
    try {
      ClientPacket p;
      asio::read(stream_, asio::buffer(&p.first, 1));
      std::size_t length = 0;
      for (std::size_t shift = 0;; shift += 7) {
        std::uint8_t b = 0;
        asio::read(stream_, asio::buffer(&b, 1));
        length |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
      }
      p.body.resize(length);
      asio::read(stream_, asio::buffer(p.body));
      return p;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  void write(const std::string& bytes) {
    // Write errors are dropped so a script does not throw at a client that already left; the next
    // read reports the end instead.
    boost::system::error_code ignored;
    asio::write(stream_, asio::buffer(bytes), ignored);
  }
  // Reads until the client goes; what it sent meanwhile.
  std::vector<ClientPacket> drain() {
    std::vector<ClientPacket> out;
    while (auto p = read()) out.push_back(std::move(*p));
    return out;
  }

 private:
  asio::ssl::stream<tcp::socket>& stream_;
};

struct PeerOptions {
  bool handshake = true;              // false: accept TCP and never answer
  bool require_client_cert = false;
  int tls_version = 0;                // 12 or 13 pins it
};

// A broker stand-in on a free loopback port: one connection at a time, each given to the script.
class ScriptedPeer {
 public:
  // Serves the World leaf chain; with require_client_cert it verifies clients against the same
  // root and fails the handshake when none is presented. A tls_version of 12 or 13 sets both
  // minimum and maximum, so only that version can be negotiated. Binding port 0 lets the system
  // pick a free port, read back into port_ before the serving thread starts.
  ScriptedPeer(std::function<void(PeerLink&)> script, PeerOptions options = {})
      : script_(std::move(script)), options_(options), ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(world().leaf.string());
    ctx_.use_private_key_file(world().leaf_key.string(), asio::ssl::context::pem);
    if (options_.require_client_cert) {
      ctx_.load_verify_file(world().root.string());
      ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    if (options_.tls_version != 0) {
      const int v = options_.tls_version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
      SSL_CTX_set_min_proto_version(ctx_.native_handle(), v);
      SSL_CTX_set_max_proto_version(ctx_.native_handle(), v);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set first so serve returns rather than accepting again; shutting the listener
  // wakes a blocked accept, and shutting the current connection under the mutex wakes a script
  // blocked in read, so join cannot hang on a client that stays connected.
  ~ScriptedPeer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  // Serves connections one after another on this thread: each gets a fresh SSL stream, is counted,
  // has its descriptor published in current_ for the destructor, and closes when the stream leaves
  // scope at the end of the iteration.
  void serve() {
    while (!stopping_) {
      asio::ssl::stream<tcp::socket> stream(io_, ctx_);
      boost::system::error_code ec;
      acceptor_.accept(stream.lowest_layer(), ec);
      // An accept woken by the destructor's shutdown either fails or sees stopping_, which ends
      // the thread.
      if (ec || stopping_) return;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        current_ = stream.lowest_layer().native_handle();
      }
      // Reading raw TCP without a handshake leaves the client's TLS hello unanswered until it
      // gives up or the socket is shut down.
      if (!options_.handshake) {
        std::uint8_t b;
        while (!ec) stream.next_layer().read_some(asio::buffer(&b, 1), ec);  // until the client gives up
      } else {
        // A failed handshake skips the script, yet the connection still counts in connections().
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          PeerLink link(stream);
          script_(link);
        }
      }
      // Cleared before the next accept so the destructor never shuts down a descriptor that
      // belongs to a finished connection.
      std::lock_guard lock(mutex_);
      current_ = -1;
    }
  }

  std::function<void(PeerLink&)> script_;
  PeerOptions options_;
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  // Descriptor of the connection being served, or -1; written by serve and read by the destructor,
  // both under mutex_.
  int current_ = -1;
};

// Fixed client id, user name bblp and kCode as password; TLS expects the serial passed in, so a
// serial other than kSerial makes the client reject the peer's certificate. A failed TLS config is
// recorded as a test failure and leaves o.tls at its default.
MqttOptions options_for(std::uint16_t port, const char* serial = kSerial) {
  MqttOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = "kv-00000001-00000000";
  o.username = "bblp";
  o.password = kCode;
  auto tls = tls_config_known(serial, world().roots());
  EXPECT_TRUE(tls) << tls.error();
  if (tls) o.tls = *tls;
  return o;
}

// Runs a coroutine that uses a client to its end on a fresh single-threaded io_context.
template <typename F>
void run(F body) {
  // The completion handler keeps any exception the coroutine threw; rethrowing after io.run lets
  // gtest report it in the test body.
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Checks that an event holds T and returns it; on mismatch it records a failure, quoting a
// ConnectionError's text if one arrived instead, and returns a static default T so the test goes
// on without dereferencing null.
template <typename T>
const T& expect(const MqttEvent& event) {
  if constexpr (!std::is_same_v<T, ConnectionError>) {
    if (const auto* error = std::get_if<ConnectionError>(&event)) ADD_FAILURE() << "connection error: " << error->text;
  }
  static const T empty{};
  const T* value = std::get_if<T>(&event);
  EXPECT_NE(value, nullptr) << "event index " << event.index();
  return value ? *value : empty;
}

const ConnectionError& expect_error(const MqttEvent& event) { return expect<ConnectionError>(event); }

// CONNACK with remaining length 2, session present clear and return code 0.
const std::string kConnAckAccepted = "\x20\x02\x00\x00"s;

TEST(MqttClient, ConnectsSubscribesPublishesAndReadsReports) {
  std::promise<std::vector<ClientPacket>> seen;
  ScriptedPeer peer([&](PeerLink& link) {
    std::vector<ClientPacket> packets;
    packets.push_back(*link.read());  // CONNECT
    link.write(kConnAckAccepted);
    packets.push_back(*link.read());  // SUBSCRIBE
    // SUBACK for packet id 1 granting QoS 0, the value granted is compared with below.
    link.write("\x90\x03\x00\x01\x00"s);
    packets.push_back(*link.read());  // PUBLISH
    link.write(*encode_publish("device/S/report", R"({"print":{}})", false));
    // Collects anything else the client sends until the connection ends; the size check below
    // expects nothing.
    for (auto& p : link.drain()) packets.push_back(std::move(p));
    seen.set_value(std::move(packets));
  });

  run([&]() -> asio::awaitable<void> {
    MqttClient client(co_await asio::this_coro::executor, options_for(peer.port()));
    expect<ConnAck>(co_await client.poll());
    EXPECT_TRUE(client.requests().subscribe("device/S/report"));
    EXPECT_TRUE(client.requests().publish("device/S/request", "{}"));
    // (g++ 12 cannot hold a braced temporary with a string literal across co_await.)
    const SubAck granted{1, {0}};
    const Publish report{"device/S/report", R"({"print":{}})", 0, false, false, 0};
    const MqttEvent suback = co_await client.poll();
    EXPECT_EQ(expect<SubAck>(suback), granted);
    const MqttEvent publish = co_await client.poll();
    EXPECT_EQ(expect<Publish>(publish), report);
  });

  // Blocks until the script has drained, that is until the client's connection is gone.
  const auto packets = seen.get_future().get();
  ASSERT_EQ(packets.size(), 3u) << "the connection ends without DISCONNECT";
  EXPECT_EQ(packets[0].bytes(), *encode_connect({"kv-00000001-00000000", "bblp", kCode, 15, true}));
  EXPECT_EQ(packets[1].bytes(), *encode_subscribe(1, "device/S/report", 0));
  EXPECT_EQ(packets[2].bytes(), *encode_publish("device/S/request", "{}", false));
}

TEST(MqttClient, RefusedConnackGivesItsReturnCode) {
  struct Case {
    std::uint8_t code;
    std::string text;
  };
  const Case cases[] = {
      {1, "connection refused by the broker: unacceptable protocol version (return code 1)"},
      {2, "connection refused by the broker: identifier rejected (return code 2)"},
      {3, "connection refused by the broker: server unavailable (return code 3)"},
      {4, "connection refused by the broker: bad user name or password (return code 4)"},
      {5, "connection refused by the broker: not authorized (return code 5)"},
      {9, "connection refused by the broker: unknown return code (return code 9)"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](PeerLink& link) {
      link.read();
      // CONNACK whose last byte is the case's return code; 9 has no name and checks the fallback
      // text.
      link.write("\x20\x02\x00"s + static_cast<char>(c.code));
    });
    run([&]() -> asio::awaitable<void> {
      MqttClient client(co_await asio::this_coro::executor, options_for(peer.port()));
      const ConnectionError error = expect_error(co_await client.poll());
      EXPECT_EQ(error.refused_code, c.code);
      EXPECT_EQ(error.text, c.text);
    });
  }
}

TEST(MqttClient, ABrokerThatClosesAfterConnackIsAnErrorAndTheNextPollReconnects) {
  // Returning right after CONNACK closes the connection; serve then accepts the reconnect, so two
  // connections are counted.
  ScriptedPeer peer([](PeerLink& link) {
    link.read();
    link.write(kConnAckAccepted);
  });
  run([&]() -> asio::awaitable<void> {
    MqttClient client(co_await asio::this_coro::executor, options_for(peer.port()));
    expect<ConnAck>(co_await client.poll());
    EXPECT_EQ(expect_error(co_await client.poll()).text, "the broker closed the connection");
    expect<ConnAck>(co_await client.poll());
  });
  EXPECT_EQ(peer.connections(), 2);
}

TEST(MqttClient, OneLimitCoversTcpTlsAndConnack) {
  struct Case {
    const char* name;
    PeerOptions peer;
  };
  const Case cases[] = {
      {"TLS never answered", PeerOptions{.handshake = false}},
      {"CONNACK never sent", PeerOptions{}},
  };
  for (const Case& c : cases) {
    // drain reads but never answers: in the second case the handshake succeeds but CONNACK never
    // comes, and both cases must end at the same 200 ms limit.
    ScriptedPeer peer([](PeerLink& link) { link.drain(); }, c.peer);
    run([&]() -> asio::awaitable<void> {
      auto options = options_for(peer.port());
      options.connect_timeout = 200ms;
      MqttClient client(co_await asio::this_coro::executor, options);
      const ConnectionError error = expect_error(co_await client.poll());
      EXPECT_EQ(error.text, "connection attempt timed out after 200 ms") << c.name;
      EXPECT_FALSE(error.refused_code) << c.name;
    });
  }
}

TEST(MqttClient, AnOversizedIncomingPacketEndsTheConnection) {
  ScriptedPeer peer([](PeerLink& link) {
    link.read();
    link.write(kConnAckAccepted);
    // Length bytes 0x80 0x80 0x80 0x01 give 1 × 128³ = 2,097,152; with five header bytes that is
    // 2,097,157, over the 1,048,576 limit, so the client refuses it from the header alone.
    link.write("\x30\x80\x80\x80\x01\x00\x01t"s);  // a PUBLISH announcing 2 MiB
    link.drain();
  });
  run([&]() -> asio::awaitable<void> {
    MqttClient client(co_await asio::this_coro::executor, options_for(peer.port()));
    expect<ConnAck>(co_await client.poll());
    EXPECT_EQ(expect_error(co_await client.poll()).text,
              "incoming PUBLISH packet of 2097157 bytes exceeds the limit of 1048576 bytes");
  });
}

TEST(MqttClient, KeepAlivePingsAndNoticesASilentBroker) {
  std::promise<ClientPacket> connect;
  ScriptedPeer peer([&](PeerLink& link) {
    connect.set_value(*link.read());
    link.write(kConnAckAccepted);
    for (int answered = 0; answered < 2; ++answered) {
      auto ping = link.read();
      // Stops answering when the client sends anything but PINGREQ, first byte 0xC0.
      if (!ping || ping->first != 0xc0) return;
      link.write("\xd0\x00"s);
    }
    link.drain();  // silent from now on
  });
  run([&]() -> asio::awaitable<void> {
    auto options = options_for(peer.port());
    // Two pings get answers and the next one does not; in the CONNECT, 150 ms rounds up to 1
    // second, found at body offset 8 after the six-byte protocol name, the level and the flags.
    options.keep_alive = 150ms;
    MqttClient client(co_await asio::this_coro::executor, options);
    expect<ConnAck>(co_await client.poll());
    expect<PingResp>(co_await client.poll());
    expect<PingResp>(co_await client.poll());
    EXPECT_EQ(expect_error(co_await client.poll()).text, "keep-alive: the broker did not answer a ping within 150 ms");
  });
  // The CONNECT states keep-alive in whole seconds, rounded up.
  EXPECT_EQ(connect.get_future().get().body.substr(8, 2), "\x00\x01"s);
}

TEST(MqttClient, TheQueueRefusesWhenFullOrTooLargeAndResetEmptiesIt) {
  asio::io_context io;
  // The io_context is never run; only the request queue is checked.
  MqttClient client(io.get_executor(), options_for(1));
  const MqttRequests requests = client.requests();
  // Sixteen publishes fill the queue; the seventeenth is refused with the count in its text.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(requests.publish("t", "{}")) << i;
  const auto refused = requests.publish("t", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "request queue is full (16 requests waiting)");
  // reset empties the queue that the earlier requests handle still shares, as queue() shows.
  client.reset();
  EXPECT_EQ(requests.queue()->size(), 0u);

  // Topic t plus 65,531 payload bytes make a 65,534-byte body needing three length bytes: 1 + 3 +
  // 65,534 = 65,538, just over the limit.
  const auto too_large = requests.publish("t", std::string(65536 - 5, 'x'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "outgoing PUBLISH packet of 65538 bytes exceeds the limit of 65536 bytes");
  EXPECT_TRUE(requests.publish("t", std::string(65536 - 8, 'x')));  // exactly 64 KiB
}

TEST(MqttClient, TlsFailuresSayWhy) {
  struct Case {
    const char* name;
    PeerOptions peer;
    const char* serial;
    std::string text;
  };
  // The leaf certificate names kSerial, so a client expecting serial 01P00A391800002 must fail
  // verification.
  const Case cases[] = {
      {"certificate of another printer", PeerOptions{}, "01P00A391800002",
       "TLS handshake failed: unexpected error: сертификат принадлежит 01P00A391800001, а ждали 01P00A391800002"},
      {"printer refuses this client, TLS 1.3", PeerOptions{.require_client_cert = true, .tls_version = 13}, kSerial,
       "TLS handshake failed: the printer refused this client (alert \"certificate required\"): client verification "
       "failed"},
      {"printer refuses this client, TLS 1.2", PeerOptions{.require_client_cert = true, .tls_version = 12}, kSerial,
       "TLS handshake failed: the printer refused this client (alert \"handshake failure\"): client verification "
       "failed"},
  };
  for (const Case& c : cases) {
    // The script runs only after a successful handshake; every case expects the handshake to fail
    // first.
    ScriptedPeer peer([](PeerLink& link) {
      link.read();
      link.write(kConnAckAccepted);
      link.drain();
    }, c.peer);
    run([&]() -> asio::awaitable<void> {
      MqttClient client(co_await asio::this_coro::executor, options_for(peer.port(), c.serial));
      EXPECT_EQ(expect_error(co_await client.poll()).text, c.text) << c.name;
    });
  }
}

TEST(MqttClient, NamesTheFailureOfAConnectionThatCannotBeMade) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    // Binding port 0 and closing the acceptor at the end of the block yields a port that was free
    // a moment ago, so connecting to it should be refused.
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    MqttClient client(co_await asio::this_coro::executor, options_for(port));
    EXPECT_EQ(expect_error(co_await client.poll()).text,
              fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
    MqttOptions no_tls = options_for(port);
    // Without a TLS config the client reports tls_error as its connection error.
    no_tls.tls = nullptr;
    no_tls.tls_error = "no TLS";
    MqttClient without(co_await asio::this_coro::executor, no_tls);
    EXPECT_EQ(expect_error(co_await without.poll()).text, "no TLS");
  });
}

TEST(MqttClient, TheAccessCodeReachesNoLogLineAndNoErrorText) {
  log::Config config;
  config.level = log::Level::Trace;
  config.to_stdout = false;
  log::init(config);
  std::vector<std::string> errors;
  {
    // Collects every log line until it leaves scope; the Trace level set above lets the wire lines
    // through.
    log::Capture capture;
    ScriptedPeer accepting([](PeerLink& link) {
      link.read();
      link.write(kConnAckAccepted);
      // Whatever the client sends next is answered with PINGRESP, which the coroutine expects from
      // its next poll.
      link.read();
      link.write("\xd0\x00"s);
      link.drain();
    });
    // Return code 4 yields the bad user name or password text, which must still not quote the
    // code.
    ScriptedPeer refusing([](PeerLink& link) {
      link.read();
      link.write("\x20\x02\x00\x04"s);
    });
    run([&]() -> asio::awaitable<void> {
      auto options = options_for(accepting.port());
      options.keep_alive = 100ms;
      MqttClient client(co_await asio::this_coro::executor, options);
      expect<ConnAck>(co_await client.poll());
      EXPECT_TRUE(client.requests().publish("device/S/request", "{}"));
      expect<PingResp>(co_await client.poll());
      MqttClient refused(co_await asio::this_coro::executor, options_for(refusing.port()));
      errors.push_back(expect_error(co_await refused.poll()).text);
    });
    EXPECT_TRUE(capture.contains("mqtt → CONNECT client_id=kv-00000001-00000000 username=bblp password=<hidden>"));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find(kCode), std::string::npos) << line.text;
  }
  for (const auto& text : errors) EXPECT_EQ(text.find(kCode), std::string::npos) << text;
  // Restores the default configuration so later tests log as before.
  log::init(log::Config{});
  log::shutdown();  // back to standard error
}

TEST(MqttClient, WireLinesComeUnderTheMqttTargetWhoseLimitHoldsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, log::Level>> limits;
    bool shown;
  };
  const Case cases[] = {
      {"no limit", {}, true},
      // The limit the hub's log configuration sets.
      {"Warn for korvane_bambu::mqtt", {{"korvane_bambu::mqtt", log::Level::Warn}}, false},
  };
  for (const Case& c : cases) {
    log::Config config;
    config.level = log::Level::Trace;
    // target_levels caps one target below the global Trace level.
    config.target_levels = c.limits;
    config.to_stdout = false;
    log::init(config);
    std::vector<log::Line> wire;
    {
      log::Capture capture;
      ScriptedPeer peer([](PeerLink& link) {
        link.read();
        link.write(kConnAckAccepted);
        link.read();  // SUBSCRIBE
        link.write("\x90\x03\x00\x01\x00"s);
        link.drain();
      });
      run([&]() -> asio::awaitable<void> {
        MqttClient client(co_await asio::this_coro::executor, options_for(peer.port()));
        expect<ConnAck>(co_await client.poll());
        EXPECT_TRUE(client.requests().subscribe("device/S/report"));
        expect<SubAck>(co_await client.poll());
      });
      // A line counts as a wire line only when it starts with "mqtt ".
      for (const log::Line& line : capture.lines())
        if (line.text.rfind("mqtt ", 0) == 0) wire.push_back(line);
    }
    if (c.shown) {
      // CONNECT and SUBSCRIBE out, CONNACK and SUBACK in.
      EXPECT_EQ(wire.size(), 4u) << c.name;
    } else {
      EXPECT_TRUE(wire.empty()) << c.name;
    }
    for (const log::Line& line : wire) EXPECT_EQ(line.target, "korvane_bambu::mqtt") << c.name << ": " << line.text;
  }
  log::init(log::Config{});
  log::shutdown();  // back to standard error
}

}  // namespace
}  // namespace korvane::bambu
