/*
 * Turns raw reply header lines into a status, a reason and a header list, and answers framing
 * questions about a finished head. HeadParser::feed takes one line per call. A status line resets
 * the collected headers, and an interim 1xx head is discarded at its blank line. The blank line of
 * a final head sets complete, and later lines are ignored. Head's length query goes through
 * declared_length, which reconciles every Content-Length field and list element into one value or
 * an error.
 */
#include "net/head.h"

#include <charconv>

#include <fmt/format.h>

namespace korvane::net {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view strip_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::uint64_t> Head::content_length() const {
  // A transfer coding overrides the length: a chunked reply must never be cut at it.
  if (has_header(headers, "transfer-encoding")) return std::nullopt;
  auto length = declared_length(headers);
  // A conflicting or malformed length is folded into no length here; callers that need the reason
  // call declared_length.
  return length.ok() ? *length : std::nullopt;
}

base::Result<std::optional<std::uint64_t>> declared_length(const HeaderList& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [n, v] : headers) {
    if (!iequals(n, "content-length")) continue;
    std::string_view rest = v;
    // Each comma-separated element is checked on its own: "7, 7" yields 7 twice and agrees, while
    // "1,2" fails as differing.
    for (;;) {
      auto comma = rest.find(',');
      auto text = trim_ows(rest.substr(0, comma));
      std::uint64_t value = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars must consume the whole trimmed text. A minus sign, a value beyond uint64,
      // trailing letters and the empty element in "5," all fail here.
      if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
        return base::err("invalid reply framing: a Content-Length is no length");
      if (length && *length != value)
        return base::err(fmt::format("invalid reply framing: Content-Length {} and {} differ", *length, value));
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

bool reply_has_body(std::string_view method, int status) {
  // The method is compared with case, so "head" is treated as a method whose reply has a body.
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void Head::remove(std::string_view name) { remove_header(headers, name); }

bool HeadParser::feed(std::string_view raw) {
  if (complete_) return true;  // trailers after the body
  std::string_view line = strip_eol(raw);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK", "HTTP/2 204"
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    // Exactly three digits must follow the first space: "20 OK" fails on the parse end and "2000"
    // because its fourth digit is not a space.
    auto code = line.substr(sp + 1, 3);
    int value = 0;
    auto res = std::from_chars(code.data(), code.data() + code.size(), value);
    if (code.size() != 3 || res.ptr != code.data() + 3 || value < 100 || value > 999) return false;
    auto rest = line.substr(sp + 1 + 3);
    if (!rest.empty() && rest.front() != ' ') return false;
    started_ = true;
    status_ = value;
    reason_ = std::string(trim_ows(rest));
    headers_.clear();
    return true;
  }
  if (!started_) return false;
  if (line.empty()) {
    // 101 is left out, so a switching-protocols head completes the parse like a final one.
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
      started_ = false;  // an interim head; the final one follows
      headers_.clear();
      return true;
    }
    complete_ = true;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous value.
    if (headers_.empty()) return false;
    auto more = trim_ows(line);
    if (!more.empty()) {
      headers_.back().second += ' ';
      headers_.back().second.append(more);
    }
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return true;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace korvane::net
