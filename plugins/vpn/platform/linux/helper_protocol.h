#pragma once
// The private channel between the VPN plugin and its helper: a SOCK_SEQPACKET socket pair, one
// JSON object per message, the sender's credentials attached to each packet by the kernel.
//
//   request  {"id":N,"op":"start"|"stop"|"status"|"runtime_status"|"is_available", …}
//            start also carries "config" (the TunnelConfig) and "private_key"
//   reply    {"id":N,"ok":value} or {"id":N,"error":"text"}
//   log line {"log":"[vpn] …"}, sent while an operation runs, for the plugin's vpn_log
//
// A message travels as one or more packets of at most kHelperPacket bytes: the byte '+' (more of
// this message follows) or '.' (its last packet), then the next piece of the message. A socket
// takes a single packet only up to its send buffer (about 200 KiB by default), and a message may
// be larger: the configuration from the hub can be up to the hub client's 1 MiB.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::plugins::vpn::linux_tunnel {

// The descriptor number the helper finds its end of the pair under.
inline constexpr int kHelperSocketFd = 3;
inline constexpr std::size_t kHelperPacket = 32768;
// A whole message. The largest come from a hub reply of at most 1 MiB: the start request carries
// its configuration, the start's answer the routes added, the route table line lists them again
// with the system's own; each is a few times the reply at most.
inline constexpr std::size_t kMaxHelperMessage = 8 * 1024 * 1024;
// The helper serves only root and the members of its own file's group (korvane-vpn once
// installed); anyone else gets this exit code, and the plugin this text.
inline constexpr int kExitUserRefused = 4;
inline constexpr const char* kUserRefused = "this user may not manage the VPN; add it to the korvane-vpn group";
inline constexpr std::array<std::string_view, 5> kHelperOperations = {"start", "stop", "status", "runtime_status",
                                                                      "is_available"};

struct HelperMessage {
  enum class Kind {
    Message,    // `bytes` holds one whole message
    Closed,     // the peer is gone
    TooLarge,   // a message over kMaxHelperMessage, dropped whole
    Malformed,  // a packet without a known first byte; what was gathered of its message is dropped
    Refused,    // a packet from a sender the reader does not accept, dropped on its own
    Failed,     // the socket failed (`error`)
  };
  Kind kind = Kind::Failed;
  std::string bytes;
  std::optional<ucred> sender;  // present when the kernel attached credentials
  int error = 0;                // Failed: errno
};

// Puts messages together from the packets of one socket. Packets of a sender that `accept`
// refuses come back as Refused one by one and never mix into a message of an accepted sender.
class HelperReader {
 public:
  using Accept = std::function<bool(const std::optional<ucred>&)>;
  explicit HelperReader(int fd, Accept accept = nullptr);

  // Blocks until a whole message (or a refusal, or the end) is there.
  HelperMessage next();
  // One packet as received: what it completes, or none while more of its message is to come.
  // `truncated`: the packet was longer than kHelperPacket + 1 bytes.
  std::optional<HelperMessage> take(std::string_view packet, bool truncated, const std::optional<ucred>& sender);

 private:
  int fd_;
  Accept accept_;
  std::vector<char> packet_;
  std::string partial_;
  bool dropping_ = false;  // the message being read went over the limit
};

// One whole message, in as many packets as it takes; the error says why it could not be sent.
base::Status send_helper_message(int fd, std::string_view bytes);
// Makes the kernel attach the sender's credentials to every message of this socket.
bool enable_credentials(int fd);

}  // namespace korvane::plugins::vpn::linux_tunnel
