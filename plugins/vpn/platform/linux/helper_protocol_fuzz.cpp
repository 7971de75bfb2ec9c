// Fuzz target for the helper channel's reader: the input is a run of packets as they could come
// off the socket, each a control byte (1: cut short, 2: from a refused sender, 4: without
// credentials), a two-byte length (little-endian, cut to what is left) and the packet's bytes.
// What the reader makes of them is checked against a plain model of the packet format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/vpn/platform/linux/helper_protocol.h"

namespace {

using korvane::plugins::vpn::linux_tunnel::HelperMessage;
using korvane::plugins::vpn::linux_tunnel::HelperReader;
using korvane::plugins::vpn::linux_tunnel::kMaxHelperMessage;

[[noreturn]] void fail(const char* what, std::size_t packet) {
  std::fprintf(stderr, "packet %zu: %s\n", packet, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool refuse = false;
  std::optional<ucred> seen;
  HelperReader reader(-1, [&](const std::optional<ucred>& sender) {
    seen = sender;
    return !refuse;
  });
  std::string partial;
  bool dropping = false;
  for (std::size_t n = 0; input.size() >= 3; ++n) {
    const auto control = static_cast<unsigned char>(input[0]);
    std::size_t length = static_cast<unsigned char>(input[1]) | (std::size_t{static_cast<unsigned char>(input[2])} << 8);
    input.remove_prefix(3);
    if (length > input.size()) length = input.size();
    const std::string_view packet = input.substr(0, length);
    input.remove_prefix(length);
    const bool truncated = (control & 1) != 0;
    refuse = (control & 2) != 0;
    std::optional<ucred> sender;
    if ((control & 4) == 0) sender = ucred{static_cast<pid_t>(n + 1), 1000, 1000};

    auto got = reader.take(packet, truncated, sender);
    if (seen.has_value() != sender.has_value() || (sender && seen->pid != sender->pid)) {
      fail("the sender judged is not the packet's", n);
    }
    seen.reset();

    std::optional<HelperMessage::Kind> want;
    std::string want_bytes;
    const char flag = packet.empty() ? '\0' : packet[0];
    if (refuse) {
      want = HelperMessage::Kind::Refused;
    } else if (truncated || (flag != '+' && flag != '.')) {
      partial.clear();
      dropping = false;
      want = HelperMessage::Kind::Malformed;
    } else {
      if (!dropping && partial.size() + packet.size() - 1 > kMaxHelperMessage) {
        dropping = true;
        partial.clear();
      }
      if (!dropping) partial.append(packet.substr(1));
      if (flag == '.') {
        want = dropping ? HelperMessage::Kind::TooLarge : HelperMessage::Kind::Message;
        if (!dropping) want_bytes = std::move(partial);
        partial.clear();
        dropping = false;
      }
    }
    if (got.has_value() != want.has_value()) fail(got ? "a message before its last packet" : "no message at its last packet", n);
    if (!got) continue;
    if (got->kind != *want) fail("another kind of message", n);
    if (got->bytes != want_bytes) fail("other bytes", n);
    if (got->bytes.size() > kMaxHelperMessage) fail("a message over the limit", n);
    if (got->sender.has_value() != sender.has_value()) fail("the message's sender is not its last packet's", n);
  }
  return 0;
}
