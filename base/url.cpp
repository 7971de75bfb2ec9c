/*
 * Parses URLs with the URL Standard's basic parser, optionally against a base. parse_url builds a
 * Parser, which strips the input and then feeds it one byte at a time through a state machine; the
 * states share buffer_, pointer_ and the Url under construction, and move pointer_ back to have
 * another state read the same byte again. A path that is not opaque is kept as a segment list and
 * joined into url_.path only at the end, and a base's path is split back into segments for
 * relative input. The Url methods read the fields back, and href serialises them.
 */
#include "base/url.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/url_host.h"
#include "base/url_text.h"

namespace korvane::base {
namespace {

using namespace url_text;
using url_host::Host;
using url_host::parse_host;

// ---- Paths ------------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // '|' also counts after the letter, so "C|" and "C:" are both drive letters; only ':' is the
  // normalized form.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  // "C:", "C:/x" and "C:?q" qualify; "C:x" does not, since the third byte must end the segment.
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Percent-encoded dots count too, in either case: "%2E" is a single dot, and ".%2E" and "%2e%2E"
// are double.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A serialised non-opaque path ("", "/", "/a/b") back into its segments.
std::vector<std::string> split_path(std::string_view path) {
  // "" gives no segments, "/" gives {""}, "/a/b" gives {"a", "b"} and "/a/" gives {"a", ""}.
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
  // Bytes up to 0x20 are the C0 controls and the space.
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
      // at() yields kEof one past the end, so each state sees the end as its own code point.
      if (Status status = step(at(pointer_)); !status) return std::move(status).take_error();
      // A step at the end may move pointer_ back, e.g. Port at kEof moves to PathStart; the loop
      // then runs the end again in the new state instead of stopping.
      if (pointer_ >= std::ssize(input_)) break;
    }
    if (!url_.opaque_path) {
      // Each segment gets its own leading '/', so {} gives "" and {""} gives "/".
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
      // Schemes are kept in lower case: "HTTP:" becomes "http".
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
        // A non-special scheme without a '/' after it, as in "mailto:a@b", keeps everything up to
        // the query or fragment as one opaque path.
        url_.opaque_path = true;
        state_ = State::OpaquePath;
      }
    } else {  // not a scheme after all: start over without one
      buffer_.clear();
      state_ = State::NoScheme;
      // Back to -1, so after the loop's increment the whole input is read again from byte 0 as
      // relative: "a/b" ends here at '/'.
      pointer_ = -1;
    }
    return {};
  }

  Status no_scheme(int c) {
    if (!base_) return err("relative URL without a base");
    if (base_->opaque_path) {
      // Against an opaque base only a fragment is allowed: "#x" against "mailto:a" keeps the
      // base's path and query.
      if (c != '#') return err("relative URL against a base with an opaque path");
      url_.scheme = base_->scheme;
      url_.path = base_->path;
      url_.opaque_path = true;
      url_.query = base_->query;
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else {
      state_ = base_->scheme == "file" ? State::File : State::Relative;
      // The byte is read again by the chosen state.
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
    // "/x" or, for special schemes, "\x" replaces the base's path from the root.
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
      // The base's last segment goes: "c" against "/a/b" gives "/a/c".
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
      // A single slash keeps the base's authority and restarts the path from the root.
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Status special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    // "http:/x" still reaches the host: a missing second slash is allowed and the byte is read
    // again.
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    return {};
  }

  Status special_authority_ignore_slashes(int c) {
    // Any number of slashes and backslashes before the authority are skipped.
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
        // Only the first ':' splits user from password; later ones are encoded into the password.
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
    // A ':' between brackets belongs to an IPv6 address such as "[::1]".
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return err("empty host");
      if (Status status = set_host_from_buffer(); !status) return status;
      state_ = State::Port;
    } else if (ends_authority(c)) {
      --pointer_;
      // Non-special schemes accept an empty host, special ones do not.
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
    // A port ends only at an authority end: "h:8a" fails.
    if (!ends_authority(c)) return err("invalid port number");
    if (!buffer_.empty()) {
      uint32_t number = 0;
      for (char digit : buffer_) {
        number = number * 10 + static_cast<uint32_t>(digit - '0');
        // Checked at each digit, so the number never wraps: "65536" fails and "065535" passes.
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
    // The host starts empty; a relative file input may copy the base's host over it.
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
      // Empty input against a file base keeps the base's path and query as they are.
      if (c == kEof) return {};
      url_.query.reset();
      // A drive letter at the start, as in "C:/x", replaces the base's path instead of resolving
      // against it.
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
    // The byte that ended the host is read again by the next state.
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/": the drive letter stays in the buffer as the first path segment.
      state_ = State::Path;
      return {};
    }
    if (!buffer_.empty()) {
      auto host = parse_host(buffer_, false);
      if (!host) return std::move(host).take_error();
      // "localhost" is stored as an empty host.
      set_host(host->text == "localhost" ? Host{HostType::Empty, {}} : std::move(host).value());
      buffer_.clear();
    }
    state_ = State::PathStart;
    return {};
  }

  Status path_start(int c) {
    if (url_.special()) {
      state_ = State::Path;
      // For special schemes a leading slash or backslash is consumed; any other byte is read again
      // as the first byte of the path.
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
    // Ordinary bytes are percent-encoded into the current segment; a slash, '?', '#' or the end
    // closes it.
    if (!slash && c != kEof && c != '?' && c != '#') {
      percent_encode_append(buffer_, static_cast<char>(c), EncodeSet::Path);
      return {};
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // At the end, ".." leaves an empty last segment: "/a/b/.." gives {"a", ""}, serialised
      // "/a/", while "/a/b/../c" gives "/a/c".
      if (!slash) path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
        // The first file segment "C|" is stored as "C:".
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
      // Opaque paths encode only C0 controls (and whatever EncodeSet::C0Control holds), keeping
      // the rest as written.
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
      // Special schemes use their own encode set for the query.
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
    // Cast to unsigned char so bytes from 0x80 up stay non-negative, as ASCII tests and kEof
    // comparisons expect.
    return i < std::ssize(input_) ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The input from the current code point to the end.
  std::string_view rest() const { return std::string_view(input_).substr(pointer_); }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }

  bool ends_authority(int c) const {
    // Backslash ends the authority only for special schemes.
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
  // Split once here, so relative and file states can copy it as segments.
  const std::vector<std::string> base_path_;  // the base's path segments, unless opaque
  Url url_;
  std::vector<std::string> path_;  // the URL's path segments, unless opaque
  State state_ = State::SchemeStart;
  // Shared by scheme, authority, host, port, file host and path states; each clears it before
  // handing over, except file_host with a drive letter, which leaves it for Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed because states move it to -1 to restart at 0.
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
  // IPv6 hosts are stored with brackets: "[::1]" gives "::1".
  return host_type == HostType::IPv6 ? host.substr(1, host.size() - 2) : host;
}

uint16_t Url::port_or_default() const {
  // Schemes without a default port give 0.
  return port ? *port : default_port(scheme).value_or(0);
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (has_host()) {
    out += "//";
    // Credentials appear only when either is non-empty, and the ':' only with a password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // A hostless "web+demo:" URL with path "//x" would read back with "x" as its host; "/." keeps
    // it a path, giving "web+demo:/.//x".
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
