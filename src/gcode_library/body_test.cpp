/*
 * Drives the upload channel, the request body and the sink, some with real threads. A sender
 * blocks on a full channel until a poll frees room or the receiver closes. A stored wake fires
 * once on a state change, and a failure comes ahead of queued data. The body splits items by the
 * reader's buffer size. The sink maps cancels and a closed stream to their error texts and
 * throttles its progress calls.
 */
#include "gcode_library/body.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace korvane::hub::gcode;
using namespace std::chrono_literals;
using Read = korvane::net::BodySource::Read;

namespace {

Bytes bytes(std::size_t n, std::uint8_t v = 1) { return Bytes(n, v); }

// Returns the error text of a write result, or "" when the write succeeded.
std::string text_of(const std::variant<std::monostate, korvane::kvx::IoError>& r) {
  auto* e = std::get_if<korvane::kvx::IoError>(&r);
  return e ? e->text : "";
}

TEST(UploadChannel, HoldsAtMostTwoWritesAndWakesTheSender) {
  auto channel = std::make_shared<UploadChannel>(2);
  ASSERT_EQ(channel->send(bytes(1), nullptr), UploadChannel::Sent::Ok);
  ASSERT_EQ(channel->send(bytes(2), nullptr), UploadChannel::Sent::Ok);
  // A third send on a channel of two has to wait, so it runs on another thread.
  auto third = std::async(std::launch::async, [&] { return channel->send(bytes(3), nullptr); });
  // Still pending after 200 ms shows that the sender is waiting for room.
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  Bytes item;
  std::string failure;
  ASSERT_EQ(channel->poll(item, failure, nullptr), UploadChannel::Poll::Item);
  EXPECT_EQ(item.size(), 1u);
  // Taking the first item frees one slot, which releases the third send.
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), UploadChannel::Sent::Ok);
  ASSERT_EQ(channel->poll(item, failure, nullptr), UploadChannel::Poll::Item);
  ASSERT_EQ(channel->poll(item, failure, nullptr), UploadChannel::Poll::Item);
  EXPECT_EQ(item.size(), 3u);
  std::atomic<int> woken{0};
  // Empty stores the wake, and close_sender then calls it exactly once.
  ASSERT_EQ(channel->poll(item, failure, [&] { ++woken; }), UploadChannel::Poll::Empty);
  channel->close_sender();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(channel->poll(item, failure, nullptr), UploadChannel::Poll::Ended);
}

TEST(UploadChannel, AGoneReceiverReleasesABlockedSender) {
  auto channel = std::make_shared<UploadChannel>(2);
  (void)channel->send(bytes(1), nullptr);
  (void)channel->send(bytes(1), nullptr);
  auto blocked = std::async(std::launch::async, [&] { return channel->send(bytes(1), nullptr); });
  // Gives the third send time to block before the receiver closes.
  std::this_thread::sleep_for(50ms);
  channel->close_receiver();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), UploadChannel::Sent::Closed);
  // Once the receiver is gone, sends return Closed at once, even though closing emptied the queue.
  EXPECT_EQ(channel->send(bytes(1), nullptr), UploadChannel::Sent::Closed);
}

TEST(UploadChannel, ClosingTheReceiverWakesAPausedBodyWhichThenEnds) {
  // The run closes the receiver once the storage has answered: a body paused on an empty channel
  // must be asked again and end, or the request (and reading the storage's answer) never finishes.
  auto channel = std::make_shared<UploadChannel>(2);
  UploadBody body(channel);
  char buffer[8];
  int woken = 0;
  ASSERT_EQ(body.read(buffer, sizeof buffer, [&] { ++woken; }).kind, Read::Kind::Pause);
  channel->close_receiver();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(body.read(buffer, sizeof buffer, [] {}).kind, Read::Kind::End);
}

TEST(UploadChannel, AFailureNeedsNoRoomAndComesFirst) {
  auto channel = std::make_shared<UploadChannel>(2);
  (void)channel->send(bytes(1), nullptr);
  (void)channel->send(bytes(1), nullptr);
  channel->fail("ввод-вывод: upload cancelled");  // returns although the channel is full
  Bytes item;
  std::string failure;
  EXPECT_EQ(channel->poll(item, failure, nullptr), UploadChannel::Poll::Failed);
  EXPECT_EQ(failure, "ввод-вывод: upload cancelled");
}

TEST(UploadBody, ItemsUnchangedInTheEngineSizeOfPieces) {
  auto channel = std::make_shared<UploadChannel>(2);
  UploadBody body(channel);
  char buffer[4];
  bool woke = false;
  // The first read pauses on the empty channel and leaves its wake, which the send then calls.
  EXPECT_EQ(body.read(buffer, sizeof buffer, [&] { woke = true; }).kind, Read::Kind::Pause);
  (void)channel->send(Bytes{'a', 'b', 'c', 'd', 'e', 'f'}, nullptr);
  EXPECT_TRUE(woke);
  std::string got;
  // A 6-byte item read through a 4-byte buffer comes out as 4 bytes and then 2, after which the
  // empty channel pauses.
  for (;;) {
    auto r = body.read(buffer, sizeof buffer, [] {});
    if (r.kind != Read::Kind::Data) {
      EXPECT_EQ(r.kind, Read::Kind::Pause);
      break;
    }
    EXPECT_LE(r.size, sizeof buffer);
    got.append(buffer, r.size);
  }
  EXPECT_EQ(got, "abcdef");
  channel->close_sender();
  // A closed sender with nothing queued ends the body.
  EXPECT_EQ(body.read(buffer, sizeof buffer, [] {}).kind, Read::Kind::End);

  auto failing = std::make_shared<UploadChannel>(2);
  UploadBody failed(failing);
  // A failure set before any read makes the first read Fail, and failure() returns its text.
  failing->fail("broken");
  EXPECT_EQ(failed.read(buffer, sizeof buffer, [] {}).kind, Read::Kind::Fail);
  EXPECT_EQ(failed.failure(), "broken");
  failed.detach();
  EXPECT_TRUE(failing->receiver_closed());
}

TEST(GcodeUploadSink, CancelledStreamClosedAndEmptyWrites) {
  auto channel = std::make_shared<UploadChannel>(2);
  bool cancelled = false;
  int events = 0;
  GcodeUploadSink sink(channel, 100, [&] { return cancelled; }, [&](std::uint64_t, std::uint64_t) { ++events; });
  const std::uint8_t data[3] = {1, 2, 3};
  // An empty write returns at once and counts nothing.
  EXPECT_EQ(text_of(sink.write_all({})), "");
  EXPECT_EQ(sink.sent(), 0u);
  EXPECT_EQ(text_of(sink.write_all(data)), "");
  EXPECT_EQ(sink.sent(), 3u);
  cancelled = true;
  // A cancel found before sending stops the write and leaves the count unchanged.
  EXPECT_EQ(text_of(sink.write_all(data)), "upload cancelled");
  cancelled = false;
  channel->close_receiver();
  // A closed receiver gives "upload stream closed", and the count stays at 3.
  EXPECT_EQ(text_of(sink.write_all(data)), "upload stream closed");
  EXPECT_EQ(sink.sent(), 3u);
  EXPECT_EQ(events, 1);  // 3 bytes reached the step of 1 (100 / 200 rounds up to 1)
}

TEST(GcodeUploadSink, ACancelReachesAWriteBlockedOnAStalledBody) {
  // A 20 ms recheck makes the blocked write ask the cancel mark often.
  auto channel = std::make_shared<UploadChannel>(2, 20ms);
  std::atomic<bool> cancelled{false};
  GcodeUploadSink sink(channel, 100, [&] { return cancelled.load(); }, nullptr);
  const std::uint8_t data[1] = {1};
  (void)sink.write_all(data);
  (void)sink.write_all(data);
  // Nothing polls, so the first two writes fill the channel and this third write blocks.
  auto blocked = std::async(std::launch::async, [&] { return text_of(sink.write_all(data)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // Within one recheck the blocked send asks `cancelled`, gets true and returns Stopped, which the
  // sink turns into "upload cancelled".
  cancelled = true;
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "upload cancelled");
}

TEST(GcodeUploadSink, ProgressAboutTwoHundredTimesAndAlwaysAtTheEnd) {
  // With a step of 5, one-byte writes over 1000 bytes report at 5, 10, … 1000, which is 200
  // reports, and 1001 bytes add one at the final byte. 100,000 bytes in 700-byte writes take 142
  // full writes and one of 600, each at least 500 past the last report, so 143 reports.
  struct Case {
    std::uint64_t total;
    std::size_t write;
    std::size_t events;
  } cases[] = {
      {1000, 1, 200},    // step 5
      {1001, 1, 201},    // step 5, and the last write reaches the total
      {10, 3, 4},        // small: every write
      {100000, 700, 143},  // step 500: each 700-byte write passes it
  };
  for (const auto& c : cases) {
    // With a capacity of 2^20 items, no write blocks even though nothing reads.
    auto channel = std::make_shared<UploadChannel>(1 << 20);
    std::vector<std::uint64_t> seen;
    GcodeUploadSink sink(channel, c.total, nullptr, [&](std::uint64_t sent, std::uint64_t total) {
      EXPECT_EQ(total, c.total);
      seen.push_back(sent);
    });
    Bytes data(c.write, 0);
    std::uint64_t written = 0;
    // The last write is cut so the total is reached exactly, and reaching the total must always
    // produce a report.
    while (written < c.total) {
      const std::size_t n = std::min<std::uint64_t>(c.write, c.total - written);
      (void)sink.write_all(std::span<const std::uint8_t>(data.data(), n));
      written += n;
    }
    EXPECT_EQ(seen.size(), c.events) << c.total;
    ASSERT_FALSE(seen.empty());
    // The final report carries the full total.
    EXPECT_EQ(seen.back(), c.total);
  }
}

}  // namespace
