#include "plugins/vpn/platform/linux/helper_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane::plugins::vpn::linux_tunnel {

HelperMessage receive_helper_message(int fd) {
  HelperMessage m;
  std::vector<char> buffer(kMaxHelperMessage + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    m.error = errno;
    return m;
  }
  if (n == 0) {
    m.kind = HelperMessage::Kind::Closed;
    return m;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      m.sender = cred;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors are never part of the protocol: close whatever was passed.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (passed >= 0) ::close(passed);
      }
    }
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > kMaxHelperMessage) {
    m.kind = HelperMessage::Kind::TooLarge;
    return m;
  }
  m.kind = HelperMessage::Kind::Message;
  m.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
  return m;
}

bool send_helper_message(int fd, std::string_view bytes) {
  if (bytes.size() > kMaxHelperMessage) return false;
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool enable_credentials(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
