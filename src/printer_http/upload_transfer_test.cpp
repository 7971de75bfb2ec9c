/*
 * Tests for the upload transfer: UploadProgress throttling and over-count, MultipartBody reading
 * head, file pieces from a ChunkQueue and tail, the queue's single place and ending rules, the
 * multipart layout and name checks, the watchdog tick and failure text, OutcomeCell fan-out, and
 * read_upload_meta parsing. The Reader helper drives a body the way the client does, and a
 * ManualClock decides when progress intervals pass. Coroutine operations run on a base::Runtime
 * through co_spawn with use_future, so the test thread can block on each result.
 */
#include "printer_http/upload_transfer.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/json_request.h"
#include "base/runtime.h"
#include "printer_http/upload.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvane;
using namespace korvane::hub::printer_http;
using namespace std::chrono_literals;

namespace {

// Collects every (sent, total) pair the sink receives, in order; the sink captures `this`, so a
// Reports must outlive any UploadProgress given its sink.
struct Reports {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
  UploadProgress::Sink sink() {
    return [this](std::uint64_t s, std::uint64_t t) { items.emplace_back(s, t); };
  }
};

// Reads the body the way the client does, `capacity` bytes at a time, advancing the clock
// between calls; stops at a pause, the end or a failure.
struct Reader {
  // With no clock the reader never advances time, so only the first and final pieces are reported
  // unless the interval is zero.
  explicit Reader(MultipartBody& b, base::ManualClock* c = nullptr) : body(b), clock(c) {}
  MultipartBody& body;
  base::ManualClock* clock;
  std::string out;
  BodySource::Read::Kind last = BodySource::Read::Kind::Data;

  // The wake callback is a no-op, so a Pause just ends this run; the caller feeds the queue and
  // calls run again. Data read before a Pause, End or Fail stays in `out`.
  void run(std::size_t capacity) {
    std::vector<char> buf(capacity);
    for (;;) {
      auto r = body.read(buf.data(), buf.size(), [] {});
      last = r.kind;
      if (r.kind != BodySource::Read::Kind::Data) return;
      out.append(buf.data(), r.size);
      // Moving the clock 50 ms after each read lets progress intervals pass while the body is
      // being drained.
      if (clock) clock->advance(50ms);
    }
  }
};

}  // namespace

// Interval 200 ms: the first add at 0 ms reports 65536; at 100 ms the count 131072 is too soon; at
// 200 ms 196608 is reported; at 210 ms the count reaches the total 200000 and is reported despite
// only 10 ms. The extra byte then fails, yet the count still rises to 200001.
TEST(UploadProgressTest, ReportsFirstFinalAndAtMostOncePerInterval) {
  base::ManualClock clock;
  Reports reports;
  UploadProgress p(reports.sink(), 200000, clock, 200ms);
  ASSERT_TRUE(p.add(65536).ok());
  clock.advance(100ms);
  ASSERT_TRUE(p.add(65536).ok());  // too soon
  clock.advance(100ms);
  ASSERT_TRUE(p.add(65536).ok());  // 200 ms after the first report
  clock.advance(10ms);
  ASSERT_TRUE(p.add(3392).ok());   // the final piece always
  EXPECT_EQ(reports.items, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                               {65536, 200000}, {196608, 200000}, {200000, 200000}}));
  auto over = p.add(1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Upload failed: more than the declared 200000 bytes");
  EXPECT_EQ(p.sent(), 200001u);  // the counter keeps the increase
}

// Idle time runs from construction, before any add, and an add resets it to zero; a null sink is
// accepted here.
TEST(UploadProgressTest, IdleCountsFromCreation) {
  base::ManualClock clock;
  UploadProgress p(nullptr, 10, clock, 200ms);
  clock.advance(5s);
  EXPECT_EQ(p.idle(), 5s);
  ASSERT_TRUE(p.add(4).ok());
  EXPECT_EQ(p.idle(), 0s);
}

// The first run with a 64 KiB buffer gives only "HEAD" and then Pause, because the queue is empty
// while a sender is still alive.
TEST(MultipartBodyTest, FileGoesOutInPiecesOfAtMost64KiB) {
  base::Runtime runtime(1, 1);
  base::ManualClock clock;
  Reports reports;
  auto progress = std::make_shared<UploadProgress>(reports.sink(), 200000, clock, 200ms);
  auto queue = ChunkQueue::create(runtime.executor());
  auto sender = std::make_optional<ChunkSender>(queue);
  MultipartBody body("HEAD", "TAIL", queue, progress);
  Reader reader(body, &clock);
  reader.run(65536);
  EXPECT_EQ(reader.out, "HEAD");
  EXPECT_EQ(reader.last, BodySource::Read::Kind::Pause);

  std::string file(200000, 'x');
  // Each byte depends on its index, so reordered, lost or repeated bytes fail the comparison.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  auto sent = asio::co_spawn(runtime.executor(), sender->send(Bytes(file.begin(), file.end())), asio::use_future);
  EXPECT_TRUE(sent.get());
  // With the last sending end gone, the body reads the queued buffer, sees Ended and moves on to
  // the tail.
  sender.reset();  // the last sending end: the file ends after the queued buffer
  // A small client buffer: pieces are still cut at 64 KiB and counted once each.
  reader.run(10000);
  EXPECT_EQ(reader.last, BodySource::Read::Kind::End);
  EXPECT_EQ(reader.out, "HEAD" + file + "TAIL");
  ASSERT_GE(reports.items.size(), 2u);
  // Reading 10000 bytes at a time, the first report is still 65536: progress counts whole pieces,
  // not client reads.
  EXPECT_EQ(reports.items.front().first, 65536u);
  EXPECT_EQ(reports.items.back().first, 200000u);
  EXPECT_EQ(progress->sent(), 200000u);
}

// A zero interval reports every piece. The sender's scope closes before the body is made, so the
// queue holds one buffer and has already ended. 200000 = 3 × 65536 + 3392, and a 1 MiB client
// buffer does not make the pieces larger.
TEST(MultipartBodyTest, PieceSizesForOneChunk) {
  base::Runtime runtime(1, 1);
  base::ManualClock clock;
  std::vector<std::uint64_t> sizes;
  std::uint64_t previous = 0;
  auto progress = std::make_shared<UploadProgress>(
      [&](std::uint64_t s, std::uint64_t) {
        sizes.push_back(s - previous);
        previous = s;
      },
      200000, clock, 0ns);  // report every piece
  auto queue = ChunkQueue::create(runtime.executor());
  {
    ChunkSender sender(queue);
    ASSERT_TRUE(asio::co_spawn(runtime.executor(), sender.send(Bytes(200000, 1)), asio::use_future).get());
  }
  MultipartBody body("", "", queue, progress);
  Reader reader(body);
  reader.run(1 << 20);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{65536, 65536, 65536, 3392}));
}

// Over: 11 bytes against a declared 10 fails when the piece is counted, before any file byte is
// handed over. Under: 4 of 10 bytes fails once the queue ends, with its own message.
TEST(MultipartBodyTest, TooManyAndTooFewBytes) {
  base::Runtime runtime(1, 1);
  base::ManualClock clock;
  {
    auto progress = std::make_shared<UploadProgress>(nullptr, 10, clock, 200ms);
    auto queue = ChunkQueue::create(runtime.executor());
    {
      ChunkSender sender(queue);
      ASSERT_TRUE(asio::co_spawn(runtime.executor(), sender.send(Bytes(11, 1)), asio::use_future).get());
    }
    MultipartBody body("H", "T", queue, progress);
    Reader reader(body);
    reader.run(100);
    EXPECT_EQ(reader.last, BodySource::Read::Kind::Fail);
    EXPECT_EQ(reader.out, "H");  // the piece that passes the size is never handed over
    EXPECT_EQ(body.failure(), "Upload failed: more than the declared 10 bytes");
  }
  {
    auto progress = std::make_shared<UploadProgress>(nullptr, 10, clock, 200ms);
    auto queue = ChunkQueue::create(runtime.executor());
    {
      ChunkSender sender(queue);
      ASSERT_TRUE(asio::co_spawn(runtime.executor(), sender.send(Bytes(4, 1)), asio::use_future).get());
    }
    MultipartBody body("", "", queue, progress);
    Reader reader(body);
    reader.run(100);
    EXPECT_EQ(reader.last, BodySource::Read::Kind::Fail);
    EXPECT_EQ(body.failure(), "the file ended after 4 of the declared 10 bytes");
  }
}

// Two runtime threads let the second send wait for the place while the test thread polls.
TEST(ChunkQueueTest, OnePlaceThenRefusedOnceTheReceiverIsGone) {
  base::Runtime runtime(2, 1);
  auto queue = ChunkQueue::create(runtime.executor());
  ChunkSender sender(queue);
  // The first send fills the only place, so the second send cannot finish until a poll takes the
  // first buffer.
  EXPECT_TRUE(asio::co_spawn(runtime.executor(), sender.send(Bytes{1}), asio::use_future).get());
  auto second = asio::co_spawn(runtime.executor(), sender.send(Bytes{2}), asio::use_future);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // the place is taken
  Bytes out;
  std::promise<void> woken;
  EXPECT_EQ(queue->poll(out, [] {}), ChunkQueue::Poll::Item);
  EXPECT_EQ(out, Bytes{1});
  EXPECT_TRUE(second.get());
  EXPECT_EQ(queue->poll(out, [] {}), ChunkQueue::Poll::Item);
  EXPECT_EQ(out, Bytes{2});
  // An Empty poll stores the wake callback; the next send must call it, which the promise below
  // observes.
  EXPECT_EQ(queue->poll(out, [&] { woken.set_value(); }), ChunkQueue::Poll::Empty);
  // An empty buffer is still an item: it wakes the receiver and is polled as Item, not as the end.
  EXPECT_TRUE(asio::co_spawn(runtime.executor(), sender.send(Bytes{}), asio::use_future).get());
  woken.get_future().get();  // the waiting receiver was woken
  EXPECT_EQ(queue->poll(out, [] {}), ChunkQueue::Poll::Item);
  EXPECT_TRUE(out.empty());
  queue->close_receiver();
  // After close_receiver a send answers false instead of waiting for the place.
  EXPECT_FALSE(asio::co_spawn(runtime.executor(), sender.send(Bytes{3}), asio::use_future).get());
}

// A copied ChunkSender shares one End, so dropping the first copy leaves the queue Empty; it
// becomes Ended only when the last copy is gone.
TEST(ChunkQueueTest, EndsWhenEveryCopyOfTheSenderIsGone) {
  base::Runtime runtime(1, 1);
  auto queue = ChunkQueue::create(runtime.executor());
  Bytes out;
  auto first = std::make_optional<ChunkSender>(queue);
  auto copy = std::make_optional<ChunkSender>(*first);
  first.reset();
  EXPECT_EQ(queue->poll(out, [] {}), ChunkQueue::Poll::Empty);
  copy.reset();
  EXPECT_EQ(queue->poll(out, [] {}), ChunkQueue::Poll::Ended);
}

// Each text field is a part of its own ending in CRLF, and the file part follows with the file
// name as raw UTF-8 and an octet-stream type. content_length is head plus the declared size plus
// tail, and without fields the head is just the file part.
TEST(UploadForm, Layout) {
  UploadForm form{{{"print", "true"}, {"path", "gcodes"}}, "части.gcode", 3};
  auto layout = multipart_layout(form, "B");
  EXPECT_EQ(layout.head,
            "--B\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\ntrue\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\ngcodes\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"части.gcode\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(layout.tail, "\r\n--B--\r\n");
  EXPECT_EQ(layout.content_length, layout.head.size() + 3 + layout.tail.size());
  EXPECT_EQ(multipart_layout(UploadForm{{}, "a", 0}, "B").head,
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n");
  // Two boundaries drawn one after the other differ.
  EXPECT_NE(random_boundary(), random_boundary());
}

// Only the names are checked: values may hold CR, LF and quotes, and spaces or apostrophes in
// names pass. A CR, LF or double quote in a field name or the file name gives a distinct message.
TEST(UploadForm, NamesThatCannotBeQuotedAreRefused) {
  EXPECT_TRUE(check_form_names(UploadForm{{{"a b", "x\r\ny\"z"}}, "a'b.gcode", 0}).ok());
  for (const char* bad : {"a\"b", "a\rb", "a\nb"}) {
    EXPECT_EQ(check_form_names(UploadForm{{{bad, "x"}}, "f", 0}).error(),
              "Upload failed: a form field name holds CR, LF or a double quote");
    EXPECT_EQ(check_form_names(UploadForm{{}, bad, 0}).error(),
              "Upload failed: the file name holds CR, LF or a double quote");
  }
}

// A quarter of the shorter duration, in either order: 60 s → 15 s, 44 ms → 11 ms, and 40 ms gives
// exactly the 10 ms floor. Status codes without a known phrase get "<unknown status code>".
TEST(UploadTask, WatchdogTickAndFailureText) {
  EXPECT_EQ(watchdog_tick(60s, 300s), 15s);
  EXPECT_EQ(watchdog_tick(300s, 60s), 15s);
  EXPECT_EQ(watchdog_tick(40ms, 1s), 10ms);
  EXPECT_EQ(watchdog_tick(44ms, 1s), 11ms);
  EXPECT_EQ(http_failure_text(500, "x"), "HTTP 500 Internal Server Error: x");
  EXPECT_EQ(http_failure_text(302, ""), "HTTP 302 Found: ");
  EXPECT_EQ(http_failure_text(599, "y"), "HTTP 599 <unknown status code>: y");
}

// Both waiters started before set receive the message, a wait after set answers at once, and a
// writer dropped without set leaves waiters with Pending.
TEST(UploadTask, OutcomeCellServesEveryReader) {
  base::Runtime runtime(2, 1);
  auto cell = std::make_shared<OutcomeCell>(runtime.executor());
  auto a = asio::co_spawn(runtime.executor(), cell->wait(), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), cell->wait(), asio::use_future);
  {
    OutcomeWriter writer(cell);
    writer.set(UploadOutcome::failure("boom"));
  }
  EXPECT_EQ(a.get().message, "boom");
  EXPECT_EQ(b.get().message, "boom");
  EXPECT_EQ(asio::co_spawn(runtime.executor(), cell->wait(), asio::use_future).get().message, "boom");

  auto empty = std::make_shared<OutcomeCell>(runtime.executor());
  { OutcomeWriter writer(empty); }
  EXPECT_EQ(asio::co_spawn(runtime.executor(), empty->wait(), asio::use_future).get().kind, UploadOutcome::Kind::Pending);
}

// The object form ignores unknown keys and takes a null apiKey as absent; a missing fields member
// gives an empty list. The array form is positional with seven elements, the seventh being the api
// key, and size accepts the largest u64.
TEST(UploadMetaReader, ObjectAndArrayForms) {
  using shell::Json;
  auto full = read_upload_meta(Json::parse(
      R"({"id":"u","url":"http://10.0.0.1/up","fields":[["a","b"]],"fileName":"f.gcode","size":5,"authToken":"t","apiKey":null,"x":1})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->fields, (HeaderPairs{{"a", "b"}}));
  EXPECT_EQ(full->auth_token.value_or(""), "t");
  EXPECT_FALSE(full->api_key);
  auto minimal = read_upload_meta(Json::parse(R"({"id":"u","url":"x","fileName":"f","size":0})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->fields.empty());
  auto array = read_upload_meta(Json::parse(R"(["u","x",[],"f",18446744073709551615,null,"k"])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->size, 18446744073709551615ull);
  EXPECT_EQ(array->api_key.value_or(""), "k");

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"url":"x","fileName":"f","size":0})", "missing field `id`"},
      {R"({"id":"u","url":"x","fileName":"f"})", "missing field `size`"},
      {R"({"id":"u","url":"x","fileName":"f","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"u","url":"x","fileName":"f","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"u","url":"x","fileName":"f","size":1,"fields":null})", "invalid type: null, expected a sequence of [name, value] pairs"},
      {R"({"id":"u","url":"x","fileName":"f","size":1,"fields":[["a"]]})", "invalid length 1, expected a [name, value] pair"},
      {R"({"id":"u","url":"x","fileName":3,"size":1})", "invalid type: integer `3`, expected a string"},
      {R"(["u","x",[],"f",0,null,null,"extra"])", "invalid length 8, expected struct UploadMeta with 7 elements"},
      {R"("u")", "invalid type: string \"u\", expected struct UploadMeta"},
      {R"({"id":"u","id":"v","url":"x","fileName":"f","size":0})", "duplicate field `id`"},
      {R"({"id":"u","url":"x","fileName":"f","size":0,"size":1})", "duplicate field `size`"},
      {R"({"id":"u","url":"x","fileName":"f","size":0,"apiKey":null,"apiKey":"k"})", "duplicate field `apiKey`"},
      {R"({"id":"u","url":"x","fileName":"f","size":0,"fields":[],"fields":[]})", "duplicate field `fields`"},
  };
  // Read as a request is: the repeated members come as notes beside the value.
  auto read = [](const char* text) {
    auto request = base::json::read_request(text);
    return read_upload_meta(request.value, base::json::repeated_members(request.repeated_keys, ""));
  };
  // A repeated unknown key is accepted, while each repeated known field in the cases below is
  // refused as a duplicate.
  auto unknown_twice = read(R"({"id":"u","url":"x","fileName":"f","size":0,"x":1,"x":2})");
  EXPECT_TRUE(unknown_twice.ok()) << unknown_twice.error();
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}
