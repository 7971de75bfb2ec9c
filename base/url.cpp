#include "base/url.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

namespace korvane::base {
namespace {

// The code point at the end of the input. Input bytes are read as unsigned char values.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of an ASCII hex digit, or -1.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

// ---- Percent-encoding -------------------------------------------------------------------------

// The standard's percent-encode sets. Each contains the C0 control set, and the special-query,
// path and userinfo sets each build on the set named in their definition.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Input is UTF-8, so percent-encoding a code point is percent-encoding each of its bytes.
void percent_encode_append(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_encode_set(byte, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  for (char c : input) percent_encode_append(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---- Hosts ------------------------------------------------------------------------------------

struct Host {
  HostType type = HostType::None;
  std::string text;  // the serialised host
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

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

// The host parser; is_opaque is set for URLs with a non-special scheme.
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

// ---- Paths ------------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A serialised non-opaque path ("", "/", "/a/b") back into its segments.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/' before each segment
    const size_t end = std::min(path.find('/'), path.size());
    segments.emplace_back(path.substr(0, end));
    path.remove_prefix(end);
  }
  return segments;
}

// ---- The basic URL parser ---------------------------------------------------------------------

// Removes leading and trailing C0 control or space, then every ASCII tab or newline.
std::string preprocess(std::string_view input) {
  auto is_c0_control_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  std::copy_if(input.begin(), input.end(), std::back_inserter(out),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// One run of the standard's state machine over one input. Each state handles the code point c
// at pointer_ and may move pointer_ back or forward; pointer_ then advances by one.
class Parser {
 public:
  Parser(std::string_view input, const Url* base)
      : input_(preprocess(input)),
        base_(base),
        base_path_(base && !base->opaque_path ? split_path(base->path) : std::vector<std::string>{}) {}

  Result<Url> run() {
    for (;; ++pointer_) {
      if (Status status = step(at(pointer_)); !status) return std::move(status).take_error();
      if (pointer_ >= std::ssize(input_)) break;
    }
    if (!url_.opaque_path) {
      for (const std::string& segment : path_) url_.path += '/' + segment;
    }
    return std::move(url_);
  }

 private:
  Status step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return {};
  }

  Status scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += to_ascii_lower(static_cast<char>(c));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --pointer_;
    }
    return {};
  }

  Status scheme(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_ascii_lower(static_cast<char>(c));
    } else if (c == ':') {
      url_.scheme = std::exchange(buffer_, {});
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (url_.special() && base_ && base_->scheme == url_.scheme) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (url_.special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++pointer_;
      } else {
        url_.opaque_path = true;
        state_ = State::OpaquePath;
      }
    } else {  // not a scheme after all: start over without one
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = -1;
    }
    return {};
  }

  Status no_scheme(int c) {
    if (!base_) return err("relative URL without a base");
    if (base_->opaque_path) {
      if (c != '#') return err("relative URL against a base with an opaque path");
      url_.scheme = base_->scheme;
      url_.path = base_->path;
      url_.opaque_path = true;
      url_.query = base_->query;
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else {
      state_ = base_->scheme == "file" ? State::File : State::Relative;
      --pointer_;
    }
    return {};
  }

  Status special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return {};
  }

  Status path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Status relative(int c) {
    url_.scheme = base_->scheme;
    if (c == '/' || (url_.special() && c == '\\')) {
      state_ = State::RelativeSlash;
      return {};
    }
    copy_authority_from_base();
    path_ = base_path_;
    url_.query = base_->query;
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query.reset();
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Status relative_slash(int c) {
    if (url_.special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Status special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    return {};
  }

  Status special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
    return {};
  }

  Status authority(int c) {
    if (c == '@') {
      // Only the last '@' ends the userinfo; earlier ones belong to it.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char code_point : buffer_) {
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_append(password_token_seen_ ? url_.password : url_.username, code_point,
                              EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return err("empty host");
      pointer_ -= std::ssize(buffer_) + 1;  // parse the buffered text again as the host
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return err("empty host");
      if (Status status = set_host_from_buffer(); !status) return status;
      state_ = State::Port;
    } else if (ends_authority(c)) {
      --pointer_;
      if (url_.special() && buffer_.empty()) return err("empty host");
      if (Status status = set_host_from_buffer(); !status) return status;
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) return err("invalid port number");
    if (!buffer_.empty()) {
      uint32_t number = 0;
      for (char digit : buffer_) {
        number = number * 10 + static_cast<uint32_t>(digit - '0');
        if (number > 65535) return err("invalid port number");
      }
      const auto port = static_cast<uint16_t>(number);
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return {};
  }

  Status file(int c) {
    url_.scheme = "file";
    set_host(Host{HostType::Empty, {}});
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return {};
    }
    if (base_ && base_->scheme == "file") {
      copy_host_from_base();
      path_ = base_path_;
      url_.query = base_->query;
      if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
        return {};
      }
      if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
        return {};
      }
      if (c == kEof) return {};
      url_.query.reset();
      if (starts_with_windows_drive_letter(rest())) {
        path_.clear();
      } else {
        shorten_path();
      }
    }
    state_ = State::Path;
    --pointer_;
    return {};
  }

  Status file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return {};
    }
    if (base_ && base_->scheme == "file") {
      copy_host_from_base();
      if (!starts_with_windows_drive_letter(rest()) && !base_path_.empty() &&
          is_normalized_windows_drive_letter(base_path_[0])) {
        path_.push_back(base_path_[0]);
      }
    }
    state_ = State::Path;
    --pointer_;
    return {};
  }

  Status file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/": the drive letter stays in the buffer as the first path segment.
      state_ = State::Path;
      return {};
    }
    if (!buffer_.empty()) {
      auto host = parse_host(buffer_, false);
      if (!host) return std::move(host).take_error();
      set_host(host->text == "localhost" ? Host{HostType::Empty, {}} : std::move(host).value());
      buffer_.clear();
    }
    state_ = State::PathStart;
    return {};
  }

  Status path_start(int c) {
    if (url_.special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    return {};
  }

  Status path(int c) {
    const bool slash = c == '/' || (url_.special() && c == '\\');
    if (!slash && c != kEof && c != '?' && c != '#') {
      percent_encode_append(buffer_, static_cast<char>(c), EncodeSet::Path);
      return {};
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash) path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    }
    return {};
  }

  Status opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      percent_encode_append(url_.path, static_cast<char>(c), EncodeSet::C0Control);
    }
    return {};
  }

  // With UTF-8 as the only encoding the query needs no buffer: each byte is encoded as it comes.
  Status query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      percent_encode_append(*url_.query, static_cast<char>(c),
                            url_.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return {};
  }

  Status fragment(int c) {
    if (c != kEof) percent_encode_append(*url_.fragment, static_cast<char>(c), EncodeSet::Fragment);
    return {};
  }

  // ---- helpers

  int at(std::ptrdiff_t i) const {
    return i < std::ssize(input_) ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The input from the current code point to the end.
  std::string_view rest() const { return std::string_view(input_).substr(pointer_); }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }

  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
  }

  void set_host(Host host) {
    url_.host_type = host.type;
    url_.host = std::move(host.text);
    url_.ipv4 = host.ipv4;
    url_.ipv6 = host.ipv6;
  }

  Status set_host_from_buffer() {
    auto host = parse_host(buffer_, !url_.special());
    if (!host) return std::move(host).take_error();
    set_host(std::move(host).value());
    buffer_.clear();
    return {};
  }

  void copy_host_from_base() {
    url_.host_type = base_->host_type;
    url_.host = base_->host;
    url_.ipv4 = base_->ipv4;
    url_.ipv6 = base_->ipv6;
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    copy_host_from_base();
    url_.port = base_->port;
  }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  const std::string input_;
  const Url* const base_;
  const std::vector<std::string> base_path_;  // the base's path segments, unless opaque
  Url url_;
  std::vector<std::string> path_;  // the URL's path segments, unless opaque
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool Url::has_host() const { return host_type != HostType::None; }

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::hostname() const {
  return host_type == HostType::IPv6 ? host.substr(1, host.size() - 2) : host;
}

uint16_t Url::port_or_default() const {
  return port ? *port : default_port(scheme).value_or(0);
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps an empty first segment from reading as a host
  }
  out += path_and_query();
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::path_and_query() const { return query ? path + '?' + *query : path; }

Result<Url> parse_url(std::string_view input) { return Parser(input, nullptr).run(); }

Result<Url> parse_url(std::string_view input, const Url& base) {
  return Parser(input, &base).run();
}

}  // namespace korvane::base
