#include "plugins/vpn/platform/linux/helper_protocol.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/vpn/platform/linux/fd.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

struct Pair {
  Fd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
    enable_credentials(a.get());
    enable_credentials(b.get());
  }
};

std::string text_of(std::size_t size) {
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) s += std::to_string(i) + ",";
  s.resize(size);
  return s;
}

TEST(HelperProtocol, MessagesOfEverySizeUpToTheLimitArriveWhole) {
  // Around the packet size, far over a socket buffer, and the limit itself; the reader runs while
  // the sender still sends, as the two processes do.
  for (std::size_t size : {std::size_t{1}, kHelperPacket - 2, kHelperPacket - 1, kHelperPacket, 3 * kHelperPacket - 3,
                           std::size_t{66} * 1024, std::size_t{1} << 20, kMaxHelperMessage}) {
    Pair pair;
    const std::string message = text_of(size);
    base::Status sent;
    std::thread sender([&] {
      sent = send_helper_message(pair.a.get(), message);
      (void)send_helper_message(pair.a.get(), "next");
    });
    HelperReader reader(pair.b.get());
    auto m = reader.next();
    auto after = reader.next();
    sender.join();
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_EQ(m.kind, HelperMessage::Kind::Message) << size;
    EXPECT_EQ(m.bytes.size(), size);
    EXPECT_TRUE(m.bytes == message) << size;
    ASSERT_TRUE(m.sender);
    EXPECT_EQ(m.sender->pid, ::getpid());
    EXPECT_EQ(after.bytes, "next");
  }
}

TEST(HelperProtocol, ASendOverTheLimitSaysWhy) {
  Pair pair;
  auto sent = send_helper_message(pair.a.get(), std::string(kMaxHelperMessage + 1, 'x'));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "the message of 8388609 bytes is over the limit of 8388608 bytes");

  pair.b.reset();
  auto gone = send_helper_message(pair.a.get(), "{}");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Broken pipe");
}

TEST(HelperProtocol, AMessageOverTheLimitIsDroppedWholeAndTheNextOneArrives) {
  // A sender that does not keep to the limit: packets over it are dropped up to the message's
  // last packet, and the reader says so once.
  Pair pair;
  std::thread sender([&] {
    std::string more(kHelperPacket, 'x');
    more[0] = '+';
    for (std::size_t sent = 0; sent <= kMaxHelperMessage; sent += kHelperPacket - 1) {
      ASSERT_EQ(::send(pair.a.get(), more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
    }
    ASSERT_EQ(::send(pair.a.get(), ".x", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(send_helper_message(pair.a.get(), "after").ok());
  });
  HelperReader reader(pair.b.get());
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::TooLarge);
  auto m = reader.next();
  sender.join();
  EXPECT_EQ(m.kind, HelperMessage::Kind::Message);
  EXPECT_EQ(m.bytes, "after");
}

TEST(HelperProtocol, RefusedAndMalformedPacketsNeverMixIntoAMessage) {
  Pair pair;
  // The second packet stands for one from another sender, in the middle of a message.
  int packets = 0;
  HelperReader reader(pair.b.get(), [&](const std::optional<ucred>& sender) {
    EXPECT_TRUE(sender);
    return ++packets != 2;
  });
  ASSERT_EQ(::send(pair.a.get(), "+{\"a\":", 6, MSG_NOSIGNAL), 6);
  ASSERT_EQ(::send(pair.a.get(), ".intruder", 9, MSG_NOSIGNAL), 9);
  ASSERT_EQ(::send(pair.a.get(), ".1}", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::Refused);
  auto m = reader.next();
  EXPECT_EQ(m.kind, HelperMessage::Kind::Message);
  EXPECT_EQ(m.bytes, "{\"a\":1}");

  // A packet with an unknown first byte drops what was gathered so far.
  ASSERT_EQ(::send(pair.a.get(), "+half", 5, MSG_NOSIGNAL), 5);
  ASSERT_EQ(::send(pair.a.get(), "{\"raw\":1}", 9, MSG_NOSIGNAL), 9);
  ASSERT_TRUE(send_helper_message(pair.a.get(), "whole").ok());
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::Malformed);
  EXPECT_EQ(reader.next().bytes, "whole");

  pair.a.reset();
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::Closed);
}

TEST(HelperProtocol, AnEmptyPacketIsJudgedByItsSenderAndNeverEndsTheChannel) {
  // An empty packet reads like the end of the channel: only its credentials tell them apart.
  Pair pair;
  HelperReader reader(pair.b.get(), [](const std::optional<ucred>& sender) { return sender && sender->pid == ::getpid(); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(::send(pair.a.get(), "", 0, MSG_NOSIGNAL) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto other = reader.next();
  EXPECT_EQ(other.kind, HelperMessage::Kind::Refused);
  ASSERT_TRUE(other.sender);
  EXPECT_EQ(other.sender->pid, child);

  // From the accepted sender it is a packet without its first byte.
  ASSERT_EQ(::send(pair.a.get(), "", 0, MSG_NOSIGNAL), 0);
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::Malformed);
  ASSERT_TRUE(send_helper_message(pair.a.get(), "still here").ok());
  EXPECT_EQ(reader.next().bytes, "still here");
  pair.a.reset();
  EXPECT_EQ(reader.next().kind, HelperMessage::Kind::Closed);
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
