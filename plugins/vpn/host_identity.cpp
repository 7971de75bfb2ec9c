/*
 * Reads this host's identity from the operating system: the host name from gethostname, and a MAC
 * address picked from the per-link folders of the sysfs net directory. Each link folder gives an
 * ifindex and an address file. Links with unreadable or malformed files are dropped, and the rest
 * are sorted by index. The first link with a nonzero address is then printed.
 */
#include "plugins/vpn/host_identity.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"

namespace korvane::plugins::vpn {

namespace {

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  // An absent or unreadable file gives nothing, so the caller skips that link; getline also drops
  // the newline sysfs ends the file with.
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:..." as sysfs writes it; nothing unless it holds at least six bytes.
std::optional<std::vector<int>> hardware_address(const std::string& text) {
  std::vector<int> bytes;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ':');) {
    // Every colon-separated part must be exactly two hex digits, so "zz:zz" is refused whole; an
    // empty text yields no parts and then fails the six-byte check.
    if (part.size() != 2 || hex_value(part[0]) < 0 || hex_value(part[1]) < 0) return std::nullopt;
    bytes.push_back(hex_value(part[0]) * 16 + hex_value(part[1]));
  }
  if (bytes.size() < 6) return std::nullopt;
  return bytes;
}

}  // namespace

std::string vpn_pc_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
  // NUL-terminated even when the name is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  std::string text(name);
  // utf8_lossy alters any invalid sequence, so a result that differs from the input marks the name
  // as not valid UTF-8.
  if (text.empty() || base::utf8_lossy(text) != text) return "unknown";
  return text;
}

std::string vpn_mac_address(const std::filesystem::path& sys_class_net) {
  struct Link {
    long index;
    std::vector<int> address;
  };
  std::vector<Link> links;
  std::error_code ec;
  // With the error_code overload, a missing folder ends the loop at once instead of throwing, and
  // the answer becomes all zeros.
  for (const auto& entry : std::filesystem::directory_iterator(sys_class_net, ec)) {
    auto index = read_line(entry.path() / "ifindex");
    auto address = read_line(entry.path() / "address");
    if (!index || !address) continue;
    auto bytes = hardware_address(*address);
    if (!bytes) continue;
    long n = 0;
    try {
      n = std::stol(*index);
    } catch (...) {
      continue;
    }
    links.push_back({n, std::move(*bytes)});
  }
  // Sorting by index makes the choice independent of directory order: eth0 at index 2 wins over
  // wlan0 at index 3.
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  for (const auto& link : links) {
    // hardware_address guarantees at least six bytes, so begin()+6 stays in range; longer
    // addresses are judged and printed by their first six only.
    if (std::all_of(link.address.begin(), link.address.begin() + 6, [](int b) { return b == 0; })) continue;
    const auto& a = link.address;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  return "00:00:00:00:00:00";
}

}  // namespace korvane::plugins::vpn
