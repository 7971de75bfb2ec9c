/*
 * Tests that park leaves small, JSON and failure replies untouched. It checks that large byte
 * replies move into sealed memory files with rising tokens, and that an existing file is handed on
 * without a reference kept. It also checks the fallback to listener URLs when no extension is
 * ready, and that the reply stays intact when neither path exists.
 */
#include "shell/gtk/large_replies.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/runtime/reply_file.h"

namespace korvane::shell::gtk {
namespace {

// The threshold under test; a reply of exactly this size already counts as large.
constexpr std::size_t kMin = 256 * 1024;

Bytes pattern(std::size_t size) {
  Bytes out(size);
  // Position-dependent bytes, so a shifted or truncated copy does not compare equal.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7919 + (i >> 8));
  return out;
}

using base::testing::read_fd;

// Builds a sealed reply file through the writer, reporting each failed step and yielding null
// then.
std::shared_ptr<const ReplyFile> file_of(const Bytes& bytes) {
  auto writer = ReplyFileWriter::open();
  EXPECT_TRUE(writer.ok());
  EXPECT_TRUE(writer->write(bytes).ok());
  auto file = writer->finish();
  EXPECT_TRUE(file.ok());
  return file.ok() ? *file : nullptr;
}

// What the page extension receives: a sealed file with exactly the bytes.
void expect_handed_over(const std::optional<Parked>& parked, const Bytes& bytes) {
  ASSERT_TRUE(parked);
  ASSERT_GE(parked->fd, 0);
  EXPECT_TRUE(parked->url.empty());
  // Other seal bits may be set too, so the mask keeps just these three and requires all of them.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  EXPECT_EQ(::fcntl(parked->fd, F_GET_SEALS) & kSeals, kSeals);
  EXPECT_EQ(read_fd(parked->fd), bytes);
  ::close(parked->fd);
}

TEST(LargeReplies, OtherRepliesTakeTheChannelUntouched) {
  LargeReplies large{nullptr, kMin};
  PageExtension extension;
  extension.ready = true;
  auto small = Reply::bytes(pattern(kMin - 1));
  EXPECT_FALSE(large.park(small, &extension));
  EXPECT_EQ(small.raw, pattern(kMin - 1));
  auto small_file = Reply::sealed(file_of(pattern(10)));
  // A 10-byte file is below kMin, so even a file reply stays with the channel.
  EXPECT_FALSE(large.park(small_file, &extension));
  EXPECT_TRUE(small_file.file);
  auto json = Reply::ok(Json{{"a", 1}});
  EXPECT_FALSE(large.park(json, &extension));
  auto failure = Reply::failure("no");
  EXPECT_FALSE(large.park(failure, &extension));
  // No refused reply used up a token.
  EXPECT_EQ(extension.next_token, 1u);
}

TEST(LargeReplies, BytesMoveIntoAFileForThePageExtension) {
  LargeReplies large{nullptr, kMin};
  PageExtension extension;
  extension.ready = true;
  for (std::size_t size : {kMin, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto reply = Reply::bytes(pattern(size));
    auto parked = large.park(reply, &extension);
    ASSERT_TRUE(parked);
    // Tokens start at 1 and each handover takes the next: kMin gets 1, then the 5 MiB reply gets
    // 2.
    EXPECT_EQ(parked->token, size == kMin ? 1u : 2u);
    // The core keeps nothing of it: the bytes left the reply.
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_FALSE(reply.file);
    expect_handed_over(parked, pattern(size));
  }
}

TEST(LargeReplies, AFileReplyIsHandedOnAsItIs) {
  LargeReplies large{nullptr, kMin};
  PageExtension extension;
  extension.ready = true;
  auto file = file_of(pattern(1 << 20));
  std::weak_ptr<const ReplyFile> watch = file;
  auto reply = Reply::sealed(std::move(file));
  auto parked = large.park(reply, &extension);
  EXPECT_FALSE(reply.file);
  EXPECT_TRUE(watch.expired());  // only the handed descriptor keeps it
  expect_handed_over(parked, pattern(1 << 20));
}

TEST(LargeReplies, WithoutThePageExtensionTheListenerKeepsThem) {
  auto listener = ReplyListener::bind();
  ASSERT_TRUE(listener.ok()) << listener.error();
  LargeReplies large{*listener, kMin};
  PageExtension not_ready;
  for (bool in_file : {false, true}) {
    SCOPED_TRACE(in_file);
    auto reply = in_file ? Reply::sealed(file_of(pattern(kMin))) : Reply::bytes(pattern(kMin));
    // The file case passes an extension that never reported ready, and the bytes case passes none;
    // both must reach the listener.
    auto parked = large.park(reply, in_file ? &not_ready : nullptr);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->fd, -1);
    EXPECT_EQ(parked->url.rfind((*listener)->origin() + "/reply/", 0), 0u) << parked->url;
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_FALSE(reply.file);
  }
  // Nothing fetched them, so both offers are still held.
  EXPECT_EQ((*listener)->pending(), 2u);
}

TEST(LargeReplies, WithNeitherTheyStayInTheReply) {
  LargeReplies large{nullptr, kMin};
  auto reply = Reply::bytes(pattern(kMin));
  // No ready extension and no listener: park declines and the bytes stay where they were.
  EXPECT_FALSE(large.park(reply, nullptr));
  EXPECT_EQ(reply.raw, pattern(kMin));
}

}  // namespace
}  // namespace korvane::shell::gtk
