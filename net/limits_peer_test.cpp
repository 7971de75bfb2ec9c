// Connect, idle and total limits against servers that stall, drip or never answer, and
// cancellation in every phase of a request (by its token, and by abandoning the wait).
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/peer_support.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvane;
using namespace korvane::net;
using namespace korvane::net::testing;
using namespace std::chrono_literals;

namespace {

// Each test gets its own engine, test server, test authority and silent listener. The listener
// serves as the peer that never answers, and the cancel_later threads are joined in TearDown.
struct Limited : ::testing::Test {
  void SetUp() override {
    // A port of zero stops the test here rather than letting it fail later for an unrelated
    // reason.
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test authority";
  }
  // Cancels `token` after `after`, from another thread.
  void cancel_later(base::CancelToken token, std::chrono::milliseconds after) {
    // The thread keeps copies of the token and the delay, and TearDown waits for it even when the
    // test finishes sooner.
    cancellers.emplace_back([token, after] {
      std::this_thread::sleep_for(after);
      token.cancel();
    });
  }
  void TearDown() override {
    for (auto& t : cancellers) t.join();
  }
  template <typename F>
  std::chrono::milliseconds timed(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  Engine engine;
  TestServer server{"server"};
  TestPki pki;
  SilentListener silent;
  std::vector<std::thread> cancellers;
};

// An https URL to the silent listener, so the connect phase is left waiting in the TLS handshake.
std::string silent_tls(const SilentListener& s, const char* path = "/") {
  return fmt::format("https://127.0.0.1:{}{}", s.port(), path);
}

}  // namespace

TEST_F(Limited, ConnectLimitCoversTheTlsHandshake) {
  auto r = get(silent_tls(silent));
  r.options.limits.connect = 300ms;
  r.options.ca_file = pki.ca();
  SendResult sent;
  auto took = timed([&] { sent = engine.send(r); });
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Timeout) << sent.error.message;
  // Finishing well under 5 s shows that the 300 ms connect limit ended the wait.
  EXPECT_LT(took, 5000ms);
}

TEST_F(Limited, IdleLimitCatchesAServerThatStalls) {
  // Before the head: the send fails.
  auto r = get(server.url("/stall?phase=head"));
  r.options.limits.idle = 300ms;
  auto sent = engine.send(r);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error.kind, ErrorKind::Timeout);
  // The message carries the configured limit in milliseconds.
  EXPECT_EQ(sent.error.message, "no data moved for 300 ms");

  // In the body: the head and the first bytes come, then the read fails.
  r = get(server.url("/stall?phase=body"));
  r.options.limits.idle = 300ms;
  sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  // The send succeeds because the head arrived, and the idle error then shows up in the text that
  // body_text returns.
  EXPECT_EQ(engine.run(body_text(*sent.response)), "error: no data moved for 300 ms");

  // A server that drips stays within the idle limit.
  r = get(server.url("/drip?n=15&every=50"));
  // Each gap of every=50 stays far below the 1000 ms idle limit, even though the whole reply takes
  // longer than that.
  r.options.limits.idle = 1000ms;
  sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  EXPECT_EQ(engine.run(body_text(*sent.response)), std::string(15, 'd'));
}

TEST_F(Limited, TotalLimitCoversTheWholeExchange) {
  auto r = get(server.url("/drip?n=40&every=50"));
  r.options.limits.idle = 1000ms;
  // 40 drips at 50 apart need about 2 s, past the 700 ms total, while no gap reaches the idle
  // limit, so only the total limit can end the read.
  r.options.limits.total = 700ms;
  auto sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  std::string body;
  auto took = timed([&] { body = engine.run(body_text(*sent.response)); });
  EXPECT_EQ(body.substr(0, 5), "error");
  EXPECT_NE(body.find("the request took longer than 700 ms"), std::string::npos) << body;
  EXPECT_LT(took, 2000ms);
}

TEST_F(Limited, TimeWeHoldTheTransferIsNoIdleTime) {
  // The reader takes its time while the transfer waits on it.
  auto r = get(server.url("/big?n=4000000"));
  r.options.limits.idle = 1500ms;
  // With 64 KiB allowed unread, the transfer waits on the reader through the 3.5 s sleep, past the
  // 1.5 s idle limit, and that wait must not count as idle.
  r.options.unread_limit = 64 * 1024;
  auto sent = engine.send(r);
  ASSERT_TRUE(sent.ok()) << sent.error.message;
  auto first = engine.run(sent.response->next());
  ASSERT_EQ(first.kind, Piece::Kind::Data);
  std::this_thread::sleep_for(3500ms);
  auto rest = engine.run(body_text(*sent.response));
  // All 4000000 bytes arrive, so the pause was not taken for a stall.
  EXPECT_EQ(first.data.size() + rest.size(), 4000000u) << rest.substr(0, 60);

  // The body source takes its time too.
  auto source = std::make_shared<ScriptedSource>();
  source->push("early ");
  auto put = get(server.url("/echo"));
  put.method = "PUT";
  put.source = source;
  put.options.limits.idle = 1500ms;
  // The send runs on the engine's executor behind a future, so this thread stays free to feed the
  // source.
  auto sending = asio::co_spawn(engine.rt.executor(), engine.client->send(put), asio::use_future);
  // The 3.5 s gap in the source again exceeds the 1.5 s idle limit and must not fail the request.
  std::this_thread::sleep_for(3500ms);
  source->push("late");
  source->end();
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  auto done = sending.get();
  ASSERT_TRUE(done.ok()) << done.error.message;
  EXPECT_NE(engine.run(body_text(*done.response)).find("early late"), std::string::npos);
}

TEST_F(Limited, CancelInEveryPhase) {
  auto ex = engine.rt.executor();
  auto expect_cancelled = [](const SendResult& sent, const char* phase) {
    ASSERT_FALSE(sent.ok()) << phase;
    EXPECT_EQ(sent.error.kind, ErrorKind::Cancelled) << phase;
    EXPECT_EQ(sent.error.message, "request cancelled") << phase;
  };
  {
    base::CancelToken token(ex);
    token.cancel();
    auto r = get(server.url("/echo"));
    r.options.cancel = token;
    expect_cancelled(engine.send(r), "before the send");
  }
  {
    base::CancelToken token(ex);
    auto r = get(silent_tls(silent));
    r.options.ca_file = pki.ca();
    r.options.cancel = token;
    // Cancelled at 200 ms while the handshake with the silent listener is still pending.
    cancel_later(token, 200ms);
    expect_cancelled(engine.send(r), "while connecting");
  }
  {
    base::CancelToken token(ex);
    auto r = get(server.url("/stall?phase=head"));
    r.options.cancel = token;
    cancel_later(token, 200ms);
    expect_cancelled(engine.send(r), "waiting for the head");
  }
  {
    base::CancelToken token(ex);
    auto source = std::make_shared<ScriptedSource>();
    source->push("some of it");
    auto r = get(server.url("/echo"));
    r.method = "PUT";
    r.source = source;
    r.options.cancel = token;
    cancel_later(token, 200ms);
    expect_cancelled(engine.send(r), "sending the body");
    // Polls for up to a second, in 10 ms steps, until the cancelled request lets go of the source.
    for (int i = 0; i < 100 && !source->detached(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(source->detached());
  }
  {
    base::CancelToken token(ex);
    auto r = get(server.url("/stall?phase=body"));
    r.options.cancel = token;
    auto sent = engine.send(r);
    ASSERT_TRUE(sent.ok()) << sent.error.message;
    auto first = engine.run(sent.response->next());
    EXPECT_EQ(first.kind, Piece::Kind::Data);
    cancel_later(token, 200ms);
    EXPECT_EQ(engine.run(body_text(*sent.response)), "error: request cancelled");
    // Once cancelled, further reads keep returning the Cancelled error rather than data or an end.
    auto again = engine.run(sent.response->next());
    ASSERT_EQ(again.kind, Piece::Kind::Error);
    EXPECT_EQ(again.error->kind, ErrorKind::Cancelled);
  }
  {
    // Between hops: the check cancels, the next hop never starts.
    base::CancelToken token(ex);
    auto r = get(server.url("/redirect?to=/echo"));
    r.options.cancel = token;
    r.options.redirects.follow = true;
    // The lambda holds a copy of the token, so cancelling it cancels this same request.
    r.options.redirects.check = [token](const Hop&) -> base::Status {
      token.cancel();
      return {};
    };
    expect_cancelled(engine.send(r), "between hops");
  }
  // The client still serves requests.
  auto after = engine.send(get(server.url("/echo")));
  EXPECT_TRUE(after.ok()) << after.error.message;
}

TEST_F(Limited, AbandonedWaitsAbandonTheRequest) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = engine.client;
  // Races the send against a 200 ms timer; when the timer wins, the || operator cancels the send,
  // which abandons the request.
  auto race = [client](Request r) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto result = co_await (client->send(std::move(r)) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1;  // the timer won
  };
  EXPECT_TRUE(engine.run(race(get(server.url("/stall?phase=head")))));

  auto source = std::make_shared<ScriptedSource>();
  auto put = get(server.url("/echo"));
  put.method = "PUT";
  put.source = source;
  // The source is never ended, so the timer wins and the abandoned request must then release the
  // source.
  EXPECT_TRUE(engine.run(race(put)));
  for (int i = 0; i < 100 && !source->detached(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(source->detached());

  // A body read given up the same way.
  auto sent = engine.send(get(server.url("/stall?phase=body")));
  ASSERT_TRUE(sent.ok());
  // Moved into a shared_ptr so the coroutine below keeps the response alive across its
  // suspensions.
  auto response = std::make_shared<Response>(std::move(*sent.response));
  auto read = [response]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    std::string seen;
    for (;;) {
      auto result = co_await (response->next() || timer.async_wait(asio::use_awaitable));
      // The stalled body must have delivered exactly 10 'x' bytes before the 300 ms timer fired.
      if (result.index() == 1) co_return seen == std::string(10, 'x');
      auto& piece = std::get<0>(result);
      if (piece.kind != Piece::Kind::Data) co_return false;
      seen.append(piece.data.begin(), piece.data.end());
    }
  };
  EXPECT_TRUE(engine.run(read()));
  // Dropping the last reference abandons the body, and the next send shows that the client still
  // serves requests.
  response.reset();
  EXPECT_TRUE(engine.send(get(server.url("/echo"))).ok());
}
