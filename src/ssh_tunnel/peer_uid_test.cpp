#include "ssh_tunnel/peer_uid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/test_support.h"

using korvane::hub::ssh::local_socket_uid;
using korvane::hub::ssh::socket_uid;
using korvane::hub::ssh::SocketEnd;

namespace {

SocketEnd end(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketEnd e;
  e.address = {a, b, c, d};
  e.port = port;
  return e;
}

// As the kernel prints it on a little-endian machine (each 32-bit word as the number in memory).
const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:08AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
    "   1: 0100007F:08AE 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:08AE 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10 -1\n"
    "   3: 0200007F:D432 0100007F:08AE 01 00000000:00000000 00:00000000 00000000     0        0 14 1 0 20 4 30 10 -1\n"
    "   4: garbage\n"
    "   5: 0100007F:XYZW 0100007F:08AE 01 0 0 0 77\n";

const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:08AE 01 00000000:00000000 00:00000000 00000000  1002        0 15 1\n";

}  // namespace

TEST(SocketUid, TheSocketWithBothEndsAnswersItsOwner) {
  if (htonl(1) == 1) GTEST_SKIP() << "the sample tables are those of a little-endian machine";
  const auto listener = end(127, 0, 0, 1, 2222);
  EXPECT_EQ(socket_uid(kTable, false, end(127, 0, 0, 1, 0xD431), listener), 1001u);
  EXPECT_EQ(socket_uid(kTable, false, end(127, 0, 0, 2, 0xD432), listener), 0u);
  // Our own accepted socket has the ends the other way round.
  EXPECT_EQ(socket_uid(kTable, false, listener, end(127, 0, 0, 1, 0xD431)), 1000u);
  // Another port, another address, or a remote end that differs: nothing.
  EXPECT_EQ(socket_uid(kTable, false, end(127, 0, 0, 1, 0xD430), listener), std::nullopt);
  EXPECT_EQ(socket_uid(kTable, false, end(127, 0, 0, 3, 0xD432), listener), std::nullopt);
  EXPECT_EQ(socket_uid(kTable, false, end(127, 0, 0, 1, 0xD431), end(127, 0, 0, 1, 2223)), std::nullopt);
  // IPv4 ends of dual-stack sockets are listed in tcp6 in their mapped form.
  EXPECT_EQ(socket_uid(kTable6, true, end(127, 0, 0, 1, 0xD433), listener), 1002u);
  EXPECT_EQ(socket_uid(kTable6, false, end(127, 0, 0, 1, 0xD433), listener), std::nullopt);
  EXPECT_EQ(socket_uid("", false, listener, listener), std::nullopt);
}

TEST(SocketUid, ALiveLoopbackConnectionIsOurs) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);

  auto to_end = [](const sockaddr_in& a) {
    SocketEnd e;
    std::memcpy(e.address.data(), &a.sin_addr.s_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  };
  auto uid = local_socket_uid(to_end(mine), to_end(addr));
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_EQ(*uid, ::geteuid());
  // Unknown ends are not found.
  uid = local_socket_uid(to_end(mine), to_end(mine));
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_EQ(*uid, std::nullopt);
  ::close(client);
  ::close(server);
}

// Out of file descriptors the tables cannot be read: that is a failure with its reason, never a
// socket found to have no owner.
TEST(SocketUid, TablesThatCannotBeReadFailWithTheReason) {
  korvane::base::testing::DescriptorLimit limit(0);
  ASSERT_TRUE(limit.set());
  auto uid = local_socket_uid(end(127, 0, 0, 1, 1), end(127, 0, 0, 1, 2));
  limit.lift();
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.error(), "cannot read /proc/net/tcp: Too many open files");
}
