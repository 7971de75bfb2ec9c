#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) list every socket with its two ends and its owner's uid.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::ssh {

struct SocketEnd {
  std::array<std::uint8_t, 4> address{};  // IPv4, network order
  std::uint16_t port = 0;
};

// The uid of the socket whose local end is `local` and whose remote end is `remote`, looked up in
// the text of one table (tcp6 lists IPv4 ends in their IPv4-mapped form). Lines that do not read
// are skipped; nothing found answers nothing.
std::optional<std::uint32_t> socket_uid(std::string_view table, bool v6, const SocketEnd& local, const SocketEnd& remote);

// The same over this network namespace's live tables. A table that cannot be read (out of file
// descriptors, say) fails with "cannot read {path}: {system error}".
base::Result<std::optional<std::uint32_t>> local_socket_uid(const SocketEnd& local, const SocketEnd& remote);

}  // namespace korvane::hub::ssh
