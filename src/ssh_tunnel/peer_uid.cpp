/*
 * Finds the owner of a TCP socket by reading the kernel's socket tables as text. Each line is
 * split into fields, its local and remote address fields are decoded and compared with the two
 * ends, and the uid field of the first matching line is the answer. local_socket_uid reads
 * /proc/net/tcp first and /proc/net/tcp6 only when the first table finds nothing.
 */
#include "ssh_tunnel/peer_uid.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"

namespace korvane::hub::ssh {

namespace {

std::optional<std::uint32_t> hex_u32(std::string_view text) {
  // At most eight digits fit in 32 bits, so the shifts never lose a digit.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  // Ten digits can exceed 32 bits, so the sum is kept in 64 bits and checked afterwards:
  // "4294967296" is refused.
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "0100007F:08AE": the kernel prints each 32-bit word of the address as the number it is in host
// memory, so the word's bytes in memory are the address's bytes in network order.
bool end_matches(std::string_view field, bool v6, const SocketEnd& end) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = field.substr(0, colon);
  // The port is hex too: "08AE" reads as 2222.
  auto port = hex_u32(field.substr(colon + 1));
  if (!port || *port != end.port) return false;
  std::array<std::uint8_t, 16> bytes{};
  const std::size_t words = v6 ? 4 : 1;
  if (address.size() != words * 8) return false;
  for (std::size_t i = 0; i < words; ++i) {
    auto w = hex_u32(address.substr(i * 8, 8));
    if (!w) return false;
    std::memcpy(bytes.data() + i * 4, &*w, 4);
  }
  if (!v6) return std::memcmp(bytes.data(), end.address.data(), 4) == 0;
  // A tcp6 line matches an IPv4 end only in its IPv4-mapped form: ten zero bytes and two 0xFF
  // bytes before the four IPv4 bytes.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes.data(), mapped, 12) == 0 && std::memcmp(bytes.data() + 12, end.address.data(), 4) == 0;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> socket_uid(std::string_view table, bool v6, const SocketEnd& local, const SocketEnd& remote) {
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    auto f = fields_of(line);
    // The header line also passes this count, but its address fields have no colon, so end_matches
    // rejects it.
    if (f.size() < 8) continue;
    // A matching line whose uid field does not read answers nothing, without looking at later
    // lines.
    if (end_matches(f[1], v6, local) && end_matches(f[2], v6, remote)) return decimal_u32(f[7]);
  }
  return std::nullopt;
}

base::Result<std::optional<std::uint32_t>> local_socket_uid(const SocketEnd& local, const SocketEnd& remote) {
  for (bool v6 : {false, true}) {
    const char* path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    auto table = base::read_file(path);
    // A failed read of /proc/net/tcp fails the whole lookup before tcp6 is tried.
    if (!table.ok()) return base::err(fmt::format("cannot read {}: {}", path, table.error()));
    if (auto uid = socket_uid(*table, v6, local, remote)) return uid;
  }
  return std::optional<std::uint32_t>{};
}

}  // namespace korvane::hub::ssh
