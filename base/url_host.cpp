#include "base/url_host.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include "base/url_text.h"

namespace korvane::base::url_host {
namespace {

using namespace url_text;

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Numbers above 2^32 fail every IPv4 address, so the number parser saturates there.
constexpr uint64_t kIpv4NumberLimit = uint64_t{1} << 33;

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kIpv4NumberLimit);
  }
  return value;
}

// Whether the last dot-separated part (ignoring one trailing dot) is an IPv4 number, which makes
// the domain an IPv4 address or a failure.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  const uint64_t last = numbers.back();
  numbers.pop_back();
  if (std::any_of(numbers.begin(), numbers.end(), [](uint64_t n) { return n > 255; })) {
    return std::nullopt;
  }
  if (last >= uint64_t{1} << (8 * (4 - numbers.size()))) return std::nullopt;
  uint64_t address = last;
  for (size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    size_t length = 0;
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {  // an embedded IPv4 address fills the last two pieces
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        int ipv4_piece = -1;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == 0) return std::nullopt;  // no leading zeros
          ipv4_piece = ipv4_piece < 0 ? number : ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }

  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  size_t compress = address.size();
  size_t compress_length = 1;
  for (size_t i = 0; i < address.size();) {
    size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - i > compress_length) {
      compress = i;
      compress_length = end - i;
    }
    i = std::max(end, i + 1);
  }
  std::string out = "[";
  for (size_t i = 0; i < address.size(); ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += compress_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != address.size() - 1) out += ':';
  }
  return out + "]";
}

Result<Host> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
    return err("invalid host character");
  }
  std::string text = percent_encode(input, EncodeSet::C0Control);
  const HostType type = text.empty() ? HostType::Empty : HostType::Opaque;
  return Host{type, std::move(text)};
}

bool is_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && iequals(label.substr(0, 4), "xn--");
}

// The IDNA processor the URL standard asks for: nontransitional, CheckBidi and CheckJoiners on,
// STD3 rules off. ICU has no switch for CheckHyphens or VerifyDnsLength; their errors are masked
// below instead. Opened once; ICU allows concurrent use of one instance.
class Idna {
 public:
  Idna() {
    constexpr uint32_t kOptions =
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
    idna_ = uidna_openUTS46(kOptions, &open_status_);
  }
  ~Idna() { uidna_close(idna_); }
  Idna(const Idna&) = delete;
  Idna& operator=(const Idna&) = delete;

  static const Idna& instance() {
    static const Idna idna;
    return idna;
  }

  Result<std::string> to_ascii(const std::string& domain) const {
    if (U_FAILURE(open_status_)) {
      return err(fmt::format("international domain names are unavailable: {}",
                             u_errorName(open_status_)));
    }
    if (domain.size() > kMaxInput) return err("domain name too long");
    const auto length = static_cast<int32_t>(domain.size());
    // Punycode rarely grows a name by more than a few bytes per label; ICU says when it needs more.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      const int32_t written =
          uidna_nameToASCII_UTF8(idna_, domain.data(), length, out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<size_t>(written), '\0');
        continue;
      }
      if (U_FAILURE(status)) {
        return err(fmt::format("international domain name failed: {}", u_errorName(status)));
      }
      if (const uint32_t errors = info.errors & ~kIgnoredErrors; errors != 0) {
        return err(describe(errors));
      }
      out.resize(static_cast<size_t>(written));
      // Only a label with an error keeps non-ASCII text, and errors were handled above.
      if (!is_ascii(out)) return err(describe(0));
      return out;
    }
    return err("international domain name failed: U_BUFFER_OVERFLOW_ERROR");
  }

 private:
  // The errors of VerifyDnsLength and CheckHyphens, both off for URLs.
  static constexpr uint32_t kIgnoredErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU counts lengths in int32_t; a host this long is no host anyone can reach.
  static constexpr size_t kMaxInput = size_t{1} << 24;

  static std::string describe(uint32_t errors) {
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) {
      return "invalid punycode label";
    }
    if (errors & UIDNA_ERROR_BIDI) return "domain name breaks the bidi rule";
    if (errors & UIDNA_ERROR_CONTEXTJ) return "misplaced joiner in domain name";
    return "invalid international domain name";
  }

  UErrorCode open_status_ = U_ZERO_ERROR;
  UIDNA* idna_ = nullptr;
};

// Domain to ASCII with beStrict false. An ASCII domain without punycode labels only needs
// lower-casing; everything else goes through UTS #46.
Result<std::string> domain_to_ascii(std::string domain) {
  const bool ascii = is_ascii(domain);
  bool punycode = false;
  for (size_t start = 0; ascii && start <= domain.size();) {
    const size_t dot = std::min(domain.find('.', start), domain.size());
    punycode = punycode || starts_with_xn(std::string_view(domain).substr(start, dot - start));
    start = dot + 1;
  }
  if (ascii && !punycode) {
    std::transform(domain.begin(), domain.end(), domain.begin(), to_ascii_lower);
    return domain;
  }
  auto result = Idna::instance().to_ascii(domain);
  if (result && result->empty()) return err("empty host");
  return result;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return err("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return err("invalid IPv6 address");
    return Host{HostType::IPv6, serialize_ipv6(*address), 0, *address};
  }
  if (is_opaque) return parse_opaque_host(input);
  auto ascii_domain = domain_to_ascii(percent_decode(input));
  if (!ascii_domain) return std::move(ascii_domain).take_error();
  if (std::any_of(ascii_domain->begin(), ascii_domain->end(), is_forbidden_domain_code_point)) {
    return err("invalid domain character");
  }
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return err("invalid IPv4 address");
    return Host{HostType::IPv4, serialize_ipv4(*address), *address};
  }
  return Host{HostType::Domain, std::move(ascii_domain).value()};
}

}  // namespace korvane::base::url_host
