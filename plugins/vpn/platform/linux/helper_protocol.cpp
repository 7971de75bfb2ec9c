/*
 * Carries whole messages over a SOCK_SEQPACKET socket by splitting them into flagged packets and
 * joining them back. send_helper_message cuts a message into pieces, each behind a '+' or '.'
 * byte. HelperReader::next receives one packet at a time through receive_packet, which also picks
 * up the kernel-attached sender credentials and closes any passed descriptors, then hands the
 * packet to take. take keeps the gathered bytes in partial_ and the over-limit state in dropping_
 * across calls, so one reader must see all packets of a message in order.
 */
#include "plugins/vpn/platform/linux/helper_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

constexpr char kMore = '+';
constexpr char kLast = '.';

struct Packet {
  ssize_t size = 0;  // < 0: failed (errno in `error`), 0: the peer is gone
  int error = 0;
  bool truncated = false;
  std::optional<ucred> sender;
};

// The buffer's size bounds what one call can read; a longer packet loses its tail and is reported
// through `truncated`.
Packet receive_packet(int fd, std::vector<char>& buffer) {
  Packet p;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  do {
    // Only EINTR is retried; any other failure comes back with its errno and no credentials.
    p.size = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (p.size < 0 && errno == EINTR);
  if (p.size < 0) {
    p.error = errno;
    return p;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // Only a record of exactly one ucred's length is taken; if several arrive, the last one wins.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      p.sender = cred;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors are never part of the protocol: close whatever was passed.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      // Example: two passed descriptors give a cmsg_len of CMSG_LEN(2 * sizeof(int)), so count is
      // 2 and both are closed.
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (passed >= 0) ::close(passed);
      }
    }
  }
  // MSG_TRUNC in msg_flags means the packet was longer than the buffer.
  p.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return p;
}

}  // namespace

// packet_ holds kHelperPacket + 1 bytes, one more than send_helper_message ever puts in a packet
// (a flag byte plus at most kHelperPacket - 1 bytes).
HelperReader::HelperReader(int fd, Accept accept) : fd_(fd), accept_(std::move(accept)), packet_(kHelperPacket + 1) {}

// Loops until take yields a result, so '+' packets are absorbed silently; Failed and Closed are
// built here without take and leave partial_ as it is.
HelperMessage HelperReader::next() {
  for (;;) {
    auto p = receive_packet(fd_, packet_);
    if (p.size < 0) {
      HelperMessage m;
      m.error = p.error;
      return m;
    }
    // The end of the channel comes without a sender; an empty packet carries its sender's
    // credentials like any other and is judged by them.
    if (p.size == 0 && !p.sender) {
      HelperMessage m;
      m.kind = HelperMessage::Kind::Closed;
      return m;
    }
    auto m = take(std::string_view(packet_.data(), static_cast<std::size_t>(p.size)), p.truncated, p.sender);
    if (m) return std::move(*m);
  }
}

std::optional<HelperMessage> HelperReader::take(std::string_view packet, bool truncated,
                                                const std::optional<ucred>& sender) {
  HelperMessage m;
  m.sender = sender;
  // The check comes before any state change, so a refused packet neither adds to nor resets the
  // message being gathered; with no accept function every sender passes.
  if (accept_ && !accept_(sender)) {
    m.kind = HelperMessage::Kind::Refused;
    return m;
  }
  const char flag = packet.empty() ? '\0' : packet[0];
  // An empty packet has no flag and counts as unknown; a Malformed packet discards everything
  // gathered so far and ends any dropping.
  if (truncated || (flag != kMore && flag != kLast)) {
    partial_.clear();
    dropping_ = false;
    m.kind = HelperMessage::Kind::Malformed;
    return m;
  }
  const std::string_view piece = packet.substr(1);
  // Example: with kMaxHelperMessage - 10 bytes gathered, a 32767-byte piece goes over, so the
  // gathered bytes are released and the rest of this message is skipped until its '.' packet.
  if (!dropping_ && partial_.size() + piece.size() > kMaxHelperMessage) {
    dropping_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }
  if (!dropping_) partial_.append(piece);
  if (flag == kMore) return std::nullopt;
  if (dropping_) {
    dropping_ = false;
    m.kind = HelperMessage::Kind::TooLarge;
    return m;
  }
  m.kind = HelperMessage::Kind::Message;
  // partial_ is cleared after the move so the next message starts empty whatever the moved-from
  // string holds.
  m.bytes = std::move(partial_);
  partial_.clear();
  return m;
}

// A 70000-byte message goes as two '+' packets of 32767 bytes and a '.' packet of 4466; the
// do-while sends an empty message as a single '.' packet.
base::Status send_helper_message(int fd, std::string_view bytes) {
  if (bytes.size() > kMaxHelperMessage) {
    return base::err(fmt::format("the message of {} bytes is over the limit of {} bytes", bytes.size(), kMaxHelperMessage));
  }
  std::string packet;
  packet.reserve(std::min(bytes.size(), kHelperPacket - 1) + 1);
  do {
    const std::size_t piece = std::min(bytes.size(), kHelperPacket - 1);
    packet.assign(1, piece == bytes.size() ? kLast : kMore);
    packet.append(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    ssize_t n;
    do {
      n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::err(std::strerror(errno));
    // A short send would leave the reader with a piece missing, so it counts as a failure.
    if (static_cast<std::size_t>(n) != packet.size()) return base::err("the packet was cut short");
  } while (!bytes.empty());
  return {};
}

bool enable_credentials(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
