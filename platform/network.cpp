/*
 * Lists the IPv4 and IPv6 addresses of the machine's interfaces through rtnetlink. One socket runs
 * two dumps in order: first the links, kept in a map by index with name, up flag and listing
 * position, then the addresses, each given the name and up state of its link. Parsing copies each
 * header out of the receive buffer and checks every length before use, and a malformed message
 * ends the dump with an error. The result is grouped by interface in link order.
 */
#include "platform/network.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>

namespace korvane::platform {
namespace {

// Turns an errno value into an error carrying its text.
base::Error system_error(int code) { return base::err(std::generic_category().message(code)); }

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <typename T>
T read_struct(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Calls `on_attr(type, payload, length)` for each route attribute in [p, p + length).
void for_each_attr(const uint8_t* p, std::size_t length,
                   const std::function<void(unsigned, const uint8_t*, std::size_t)>& on_attr) {
  while (length >= sizeof(rtattr)) {
    const auto attr = read_struct<rtattr>(p);
    // A length shorter than a header or past the end stops the walk.
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > length) return;
    on_attr(attr.rta_type, p + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
    // Clamped so that missing padding after the last attribute cannot step past the end: rta_len 6
    // with 6 bytes left rounds to 8 but steps 6.
    const std::size_t step = std::min(align4(attr.rta_len), length);
    p += step;
    length -= step;
  }
}

std::string attr_text(const uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  // Stops at the first NUL or at the payload's end, whichever comes first.
  return std::string(text, ::strnlen(text, size));
}

class NetlinkSocket {
 public:
  // The socket may fail; list() checks fd() before any dump.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  int fd() const { return fd_; }

  // Sends a dump request of `type` whose body is `header_size` zero bytes except the family
  // (the first byte of both ifinfomsg and ifaddrmsg), then hands the body of every answer of
  // `answer_type` to `on_message`.
  base::Status dump(uint16_t type, uint16_t answer_type, std::size_t header_size,
                    const std::function<void(const uint8_t*, std::size_t)>& on_message) {
    // Each dump has its own sequence number, so leftover replies of an earlier dump are stepped
    // over.
    const uint32_t seq = ++seq_;
    std::vector<uint8_t> request(NLMSG_LENGTH(header_size), 0);
    nlmsghdr head{};
    head.nlmsg_len = static_cast<uint32_t>(request.size());
    head.nlmsg_type = type;
    head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    head.nlmsg_seq = seq;
    std::memcpy(request.data(), &head, sizeof head);
    // AF_UNSPEC asks for every family.
    request[NLMSG_HDRLEN] = AF_UNSPEC;

    sockaddr_nl kernel{};
    // nl_pid stays 0, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return system_error(errno);
    }

    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      sockaddr_nl from{};
      iovec io{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      const ssize_t got = ::recvmsg(fd_, &msg, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      // A datagram bigger than the 64 KiB buffer ends the dump instead of parsing a cut message.
      if (msg.msg_flags & MSG_TRUNC) return system_error(EMSGSIZE);
      if (from.nl_pid != 0) continue;  // only the kernel answers

      const uint8_t* p = buffer.data();
      auto left = static_cast<std::size_t>(got);
      while (left >= sizeof(nlmsghdr)) {
        const auto h = read_struct<nlmsghdr>(p);
        // Any bad length ends the whole dump with EBADMSG.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) return system_error(EBADMSG);
        const uint8_t* body = p + NLMSG_HDRLEN;
        const std::size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
        if (h.nlmsg_seq == seq) {
          if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
            // Both carry an errno value (0 or negative) first.
            int code = 0;
            // A body too short for the code leaves it 0; an NLMSG_ERROR with code 0 is an ack and
            // the loop goes on.
            if (body_len >= sizeof code) std::memcpy(&code, body, sizeof code);
            if (code < 0) return system_error(-code);
            if (h.nlmsg_type == NLMSG_DONE) return {};
          } else if (h.nlmsg_type == answer_type) {
            on_message(body, body_len);
          }
        }
        // Clamped so that a last message without padding ends the loop.
        const std::size_t step = std::min(static_cast<std::size_t>(NLMSG_ALIGN(h.nlmsg_len)), left);
        p += step;
        left -= step;
      }
    }
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

struct Link {
  std::string name;
  bool up = false;
  // Used to sort addresses into link order.
  std::size_t position = 0;  // in the kernel's listing
};

// The attributes that follow a message's fixed header of type T.
template <typename T>
void for_each_attr_after(const uint8_t* body, std::size_t len,
                         const std::function<void(unsigned, const uint8_t*, std::size_t)>& on_attr) {
  // Clamped so that a body shorter than the aligned header yields no attributes.
  const std::size_t skip = std::min(len, static_cast<std::size_t>(NLMSG_ALIGN(sizeof(T))));
  for_each_attr(body + skip, len - skip, on_attr);
}

void add_link(const uint8_t* body, std::size_t len, std::map<unsigned, Link>& links) {
  if (len < sizeof(ifinfomsg)) return;
  const auto info = read_struct<ifinfomsg>(body);
  Link link;
  link.up = (info.ifi_flags & IFF_UP) != 0;
  // The current map size, so the first link is 0; emplace keeps the first entry when an index
  // repeats.
  link.position = links.size();
  for_each_attr_after<ifinfomsg>(body, len, [&](unsigned type, const uint8_t* data, std::size_t size) {
    if (type == IFLA_IFNAME) link.name = attr_text(data, size);
  });
  links.emplace(static_cast<unsigned>(info.ifi_index), std::move(link));
}

void add_address(const uint8_t* body, std::size_t len, const std::map<unsigned, Link>& links,
                 std::vector<InterfaceAddress>& addresses) {
  if (len < sizeof(ifaddrmsg)) return;
  const auto msg = read_struct<ifaddrmsg>(body);
  if (msg.ifa_family != AF_INET && msg.ifa_family != AF_INET6) return;
  InterfaceAddress entry;
  entry.interface_index = msg.ifa_index;
  entry.is_ipv6 = msg.ifa_family == AF_INET6;
  const std::size_t size = entry.is_ipv6 ? entry.ipv6.size() : entry.ipv4.size();
  uint32_t flags = msg.ifa_flags;  // IFA_FLAGS, when present, has the bits that do not fit here
  const uint8_t* address = nullptr;
  const uint8_t* local = nullptr;
  std::string label;
  for_each_attr_after<ifaddrmsg>(body, len, [&](unsigned type, const uint8_t* data, std::size_t n) {
    // Attributes shorter than the address width are ignored.
    if (type == IFA_ADDRESS && n >= size) address = data;
    if (type == IFA_LOCAL && n >= size) local = data;
    // IFA_FLAGS holds all flag bits and replaces the 8-bit ifa_flags.
    if (type == IFA_FLAGS && n >= sizeof flags) flags = read_struct<uint32_t>(data);
    if (type == IFA_LABEL) label = attr_text(data, n);
  });
  // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const uint8_t* own = local != nullptr ? local : address;
  if (own == nullptr) return;
  std::memcpy(entry.is_ipv6 ? entry.ipv6.data() : entry.ipv4.data(), own, size);
  // Set while duplicate address detection runs or after it failed.
  entry.tentative = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
  if (auto it = links.find(entry.interface_index); it != links.end()) {
    entry.interface_name = it->second.name;
    entry.link_up = it->second.up;
  } else {
    entry.interface_name = label;  // a link that appeared after the link listing
  }
  addresses.push_back(std::move(entry));
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> LinuxNetworkInterfaces::list() {
  NetlinkSocket socket;
  // Nothing runs between socket() and here, so errno is still the socket's.
  if (socket.fd() < 0) return system_error(errno);

  std::map<unsigned, Link> links;
  // Links are listed first so every address found next can be given its interface name.
  auto status = socket.dump(RTM_GETLINK, RTM_NEWLINK, sizeof(ifinfomsg),
                            [&](const uint8_t* body, std::size_t len) { add_link(body, len, links); });
  if (!status) return std::move(status).take_error();

  std::vector<InterfaceAddress> addresses;
  status = socket.dump(RTM_GETADDR, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const uint8_t* body, std::size_t len) {
    add_address(body, len, links, addresses);
  });
  if (!status) return std::move(status).take_error();

  // The kernel lists all IPv4 addresses, then all IPv6 ones; group them by interface, in the
  // order of the link listing, keeping the kernel's order inside each interface.
  auto position = [&](const InterfaceAddress& a) {
    auto it = links.find(a.interface_index);
    // Addresses of unknown links sort after all known ones.
    return it != links.end() ? it->second.position : links.size();
  };
  // Stable, so each interface keeps the kernel's order: eth0 IPv4, wlan0 IPv4, eth0 IPv6 becomes
  // eth0 IPv4, eth0 IPv6, wlan0 IPv4.
  std::stable_sort(addresses.begin(), addresses.end(), [&](const InterfaceAddress& a, const InterfaceAddress& b) {
    return position(a) < position(b);
  });
  return addresses;
}

std::unique_ptr<NetworkInterfaces> make_system_network_interfaces() {
  return std::make_unique<LinuxNetworkInterfaces>();
}

}  // namespace korvane::platform
