#pragma once
// The private channel between the VPN plugin and its helper: a SOCK_SEQPACKET socket pair, one
// JSON object per message, the sender's credentials attached to each message by the kernel.
//
//   request  {"id":N,"op":"start"|"stop"|"status"|"runtime_status"|"is_available", …}
//            start also carries "config" (the TunnelConfig) and "private_key"
//   reply    {"id":N,"ok":value} or {"id":N,"error":"text"}
//   log line {"log":"[vpn] …"}, sent while an operation runs, for the plugin's vpn_log
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::plugins::vpn::linux_tunnel {

// The descriptor number the helper finds its end of the pair under.
inline constexpr int kHelperSocketFd = 3;
inline constexpr std::size_t kMaxHelperMessage = 65536;
inline constexpr std::array<std::string_view, 5> kHelperOperations = {"start", "stop", "status", "runtime_status",
                                                                      "is_available"};

struct HelperMessage {
  enum class Kind { Message, Closed, TooLarge, Failed };
  Kind kind = Kind::Failed;
  std::string bytes;
  std::optional<ucred> sender;  // present when the kernel attached credentials
  int error = 0;                // Failed: errno
};

// Blocks until one message arrives (or the peer is gone).
HelperMessage receive_helper_message(int fd);
// One whole message; false when it could not be sent.
bool send_helper_message(int fd, std::string_view bytes);
// Makes the kernel attach the sender's credentials to every message of this socket.
bool enable_credentials(int fd);

}  // namespace korvane::plugins::vpn::linux_tunnel
