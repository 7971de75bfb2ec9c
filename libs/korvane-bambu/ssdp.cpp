/*
 * Turns one SSDP NOTIFY datagram into an SsdpAnnouncement, or nothing. ssdp_parse_notify rejects
 * input that is oversized or not UTF-8, then checks the first word of the start line. It collects
 * headers into a map keyed by lower-cased name and validates nt, usn, host and the model code in
 * that order, returning nullopt at the first failure. The optional fields never cause rejection.
 * parse_ipv4 and Ipv4Address::is_private pick the host, and text_field bounds the free-text
 * headers.
 */
#include "korvane-bambu/ssdp.h"

#include "base/utf8.h"

#include <map>

#include <fmt/core.h>

namespace korvane::bambu {

namespace {

// Compared ignoring ASCII case, over its full length, so a value with one extra character such as
// ":10" fails.
constexpr std::string_view kNotificationType = "urn:bambulab-com:device:3dprinter:1";
// Text headers longer than this are cut, not rejected.
constexpr std::size_t kMaxText = 128;

// ASCII whitespace only; bytes of multibyte UTF-8 characters are all 0x80 or above and never
// match, so trimming cannot split a character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII letters are folded; other bytes pass through unchanged, so a non-ASCII letter in a
// usn later fails ascii_alnum.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Up to 128 bytes, cut on a character boundary; empty counts as absent.
std::optional<std::string> text_field(const std::map<std::string, std::string_view>& headers,
                                      const std::string& name) {
  const auto it = headers.find(name);
  // Values are already trimmed, so a header holding only blanks is treated as missing.
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  std::string_view value = it->second;
  if (value.size() > kMaxText) {
    // Starting at byte 128, the first byte dropped, this steps back over continuation bytes
    // (10xxxxxx) so the cut lands before the lead byte of a split character. Example: 127 'a' then
    // a two-byte 'é' at bytes 127 and 128 gives value[128] as a continuation byte, so cut becomes
    // 127 and only the 'a's are kept.
    std::size_t cut = kMaxText;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80) --cut;
    value = value.substr(0, cut);
  }
  return std::string(value);
}

// The next line of `rest` and the rest after it; a CR before the LF is not part of the line.
std::string_view next_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  // With no LF the remainder is the last line and rest becomes empty; a trailing CR is then kept,
  // but trim removes it from header values.
  if (lf == std::string_view::npos) {
    rest = {};
    return line;
  }
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view connect_mode_name(ConnectMode mode) {
  switch (mode) {
    case ConnectMode::Cloud: return "cloud";
    case ConnectMode::Lan: return "lan";
    case ConnectMode::Unknown: return "unknown";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "unknown";
}

std::string Ipv4Address::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool Ipv4Address::is_private() const {
  const auto [a, b, c, d] = octets;
  (void)c;
  (void)d;
  // 172.16/12 is tested by keeping b's top four bits (16 to 31 give 16), and 100.64/10 by its top
  // two bits (64 to 127 give 64). Example: 100.128 gives 128 & 0xc0 = 128, so it is not private.
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
         (a == 100 && (b & 0xc0) == 64);
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  Ipv4Address out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // Counting stops at a fourth digit, so value stays below 10000 and cannot overflow.
      if (++digits > 3) return std::nullopt;
    }
    // A multi-digit octet starting with '0' such as "01" is refused, but a lone "0" is allowed.
    // Signs, spaces and hex prefixes put a non-digit first and fail as digits == 0.
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    out.octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Any trailing text, such as a port or URL path, rejects the whole address.
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<SsdpAnnouncement> ssdp_parse_notify(std::span<const std::uint8_t> datagram,
                                                  Ipv4Address source) {
  // The size limit is checked before any scan, bounding the work done on each datagram.
  if (datagram.size() > kMaxSsdpDatagram) return std::nullopt;
  std::string_view rest(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  // The whole datagram must be valid UTF-8, including headers that are never read.
  if (!base::is_valid_utf8(rest)) return std::nullopt;

  std::string_view start = next_line(rest);
  while (!start.empty() && is_space(start.front())) start.remove_prefix(1);
  std::size_t word = 0;
  while (word < start.size() && !is_space(start[word])) ++word;
  // The first blank-delimited word must be NOTIFY in any case, so "NOTIFYX", search requests and
  // search replies all fail here.
  if (!equal_ignoring_case(start.substr(0, word), "NOTIFY")) return std::nullopt;

  std::map<std::string, std::string_view> headers;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    // The first empty line ends the headers; later lines are ignored even if they hold required
    // headers.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) c = ascii_lower(c);
    // Splitting at the first colon keeps inner colons in the value. A repeated header overwrites
    // the earlier one, so the last occurrence wins. Values are views into the datagram and are
    // copied before returning.
    headers[std::move(name)] = trim(line.substr(colon + 1));
  }

  const auto nt = headers.find("nt");
  if (nt == headers.end() || !equal_ignoring_case(nt->second, kNotificationType)) return std::nullopt;

  const auto usn = headers.find("usn");
  // Length is checked first; then any byte that is not an ASCII letter or digit rejects the
  // datagram, including hyphens, colons and non-ASCII bytes.
  if (usn == headers.end() || usn->second.size() < 8 || usn->second.size() > 32) return std::nullopt;
  SsdpAnnouncement out;
  for (char c : usn->second) {
    if (!ascii_alnum(c)) return std::nullopt;
    out.serial += ascii_upper(c);
  }

  std::optional<Ipv4Address> host;
  if (const auto location = headers.find("location"); location != headers.end()) {
    host = parse_ipv4(location->second);
    if (host && !host->is_private()) host.reset();
  }
  if (!host && source.is_private()) host = source;
  if (!host) return std::nullopt;
  out.host = *host;

  // Only the model code is required; the device name and firmware stay nullopt when absent or
  // blank.
  auto model = text_field(headers, "devmodel.bambu.com");
  if (!model) return std::nullopt;
  out.model_code = std::move(*model);
  out.device_name = text_field(headers, "devname.bambu.com");
  out.firmware = text_field(headers, "devversion.bambu.com");

  // Compared case-sensitively; any other word leaves mode Unknown and bound unset.
  if (const auto mode = headers.find("devconnect.bambu.com"); mode != headers.end()) {
    if (mode->second == "lan") out.mode = ConnectMode::Lan;
    if (mode->second == "cloud") out.mode = ConnectMode::Cloud;
  }
  if (const auto bind = headers.find("devbind.bambu.com"); bind != headers.end()) {
    if (bind->second == "free") out.bound = false;
    if (bind->second == "occupied") out.bound = true;
  }
  return out;
}

}  // namespace korvane::bambu
