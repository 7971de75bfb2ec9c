/*
 * Builds a G-code summary from a head window and, for large files, a tail window read through one
 * descriptor, trimmed to whole lines and turned into text. gcode_lines numbers the lines of both
 * windows in one sequence, keeps the ';' comments and locates the configuration block;
 * summarize_gcode looks up printer, nozzle, layer and filament values only inside that block, and
 * weight, time and layer count in any comment.
 */
#include "base/utf8.h"
#include "gcode_header/summary.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "gcode_header/open_file.h"
#include "gcode_header/text.h"

namespace korvane::hub::gcode {

namespace {

using base::json::Json;
using base::json::or_null;

// Splits a decoded window into lines: at "\n", with a "\r" just before it removed; a last piece
// without a newline is a line too.
void split_lines(std::string_view text, std::vector<std::string_view>& lines) {
  // Example: "a\r\nb\n" gives "a" and "b"; no empty line follows a final newline, empty text gives
  // no lines, and a "\r" not before a newline is kept.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

// The value up to its first "," or ";", trimmed.
std::string_view first_item(std::string_view value) {
  // So "0.4,0.6" yields only "0.4".
  std::size_t cut = value.find_first_of(",;");
  return base::trim_unicode_space(cut == std::string_view::npos ? value : value.substr(0, cut));
}

std::optional<double> positive(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits (a leading "+" allowed) that fit in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // After one '+' is dropped every character must be a digit, so "-3" and " 3" are refused; a
  // value above 2^64-1 makes from_chars fail and gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Exactly '#' and six hex digits, upper-cased: "#ff8800" gives "#FF8800", while "#FFF" or
// "#GG0000" give nothing.
std::optional<std::string> hex_colour(std::string_view item) {
  if (item.size() != 7 || item[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : item.substr(1)) {
    if (is_digit(c) || (c >= 'A' && c <= 'F')) out.push_back(c);
    else if (c >= 'a' && c <= 'f') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else return std::nullopt;
  }
  return out;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = base::next_code_point(text, at, cp);
    bool space = len > 0 && base::is_unicode_white_space(cp);
    // A byte that starts no valid code point counts as a one-byte non-space character, so the scan
    // always advances.
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace

Json gcode_header_summary_json(const GcodeHeaderSummary& s) {
  Json j = Json::object();
  j["file_name"] = s.file_name;
  j["size"] = s.size;
  j["printer_model"] = or_null(s.printer_model);
  j["nozzle_mm"] = or_null(s.nozzle_mm);
  j["layer_height_mm"] = or_null(s.layer_height_mm);
  j["filament_type"] = or_null(s.filament_type);
  j["filament_colour"] = or_null(s.filament_colour);
  j["est_grams"] = or_null(s.est_grams);
  j["est_print_secs"] = or_null(s.est_print_secs);
  j["layer_count"] = or_null(s.layer_count);
  return j;
}

// Head lines take indexes 0 to H-1 and tail lines H to T-1, so a comment's index tells which
// window it came from.
GcodeLines gcode_lines(std::string_view head, std::string_view tail) {
  std::vector<std::string_view> lines;
  split_lines(head, lines);
  GcodeLines out;
  out.head_lines = lines.size();
  split_lines(tail, lines);
  out.total_lines = lines.size();

  std::optional<std::size_t> start, end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::trim_unicode_space(lines[i]);
    if (t.empty() || t.front() != ';') continue;
    std::string_view text = base::trim_unicode_space(t.substr(1));
    out.comments.push_back(CommentLine{i, text});
    // A repeated marker keeps its last position, since each match overwrites the one before.
    if (text == "CONFIG_BLOCK_START") start = i;
    if (text == "CONFIG_BLOCK_END") end = i;
  }
  const std::size_t H = out.head_lines, T = out.total_lines;
  if (start) {
    std::size_t stop = (end && *end > *start) ? *end : T;
    // A block never runs from the head window into the tail window.
    if (*start < H && stop > H) stop = H;
    out.config = ConfigRange{*start + 1, stop};
  } else if (end) {
    // With only an end marker the block begins at the first tail line, so H 400 and end 950 give
    // [400, 950); an end inside the head matches nothing.
    out.config = ConfigRange{H, *end};
  }
  return out;
}

namespace {

// The first matching comment in line order wins, so a head value beats a tail one; the key must
// equal the trimmed text before '=' exactly.
std::optional<std::string_view> lookup(const std::vector<CommentLine>& comments, const ConfigRange* range,
                                       std::string_view key) {
  for (const auto& c : comments) {
    if (range && (c.index < range->begin || c.index >= range->end)) continue;
    std::size_t eq = c.text.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::trim_unicode_space(c.text.substr(0, eq)) != key) continue;
    return base::trim_unicode_space(c.text.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> gcode_config_lookup(const std::vector<CommentLine>& comments,
                                                    const std::optional<ConfigRange>& range, std::string_view key) {
  if (!range) return std::nullopt;
  return lookup(comments, &*range, key);
}

std::optional<std::string_view> gcode_text_lookup(const std::vector<CommentLine>& comments, std::string_view key) {
  return lookup(comments, nullptr, key);
}

// The grammar is checked by hand first, so "inf", "nan" and trailing text are refused, and the
// sign is held back because from_chars takes no '+'; "+1.5e3" gives 1500, ".5" gives 0.5.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      // Capping the exponent's growth keeps a long run of exponent digits from overflowing it.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (neg_exp) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  std::string_view number = text.substr(mantissa);
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Where the first significant digit stands decides between overflow and underflow.
    long long magnitude = 0;
    std::size_t k = 0;
    while (k < number.size() && number[k] == '0') ++k;
    std::size_t significant_int = 0;
    while (k < number.size() && is_digit(number[k])) ++k, ++significant_int;
    if (significant_int > 0) {
      magnitude = static_cast<long long>(significant_int);
    } else if (k < number.size() && number[k] == '.') {
      ++k;
      while (k < number.size() && number[k] == '0') ++k, --magnitude;
    }
    // from_chars reports out of range for both overflow and underflow; magnitude counts integer
    // digits after leading zeros, or minus the zeros just after the point. "12e400": 2+400>0, so
    // HUGE_VAL; "0.001e-400": -2-400<0, so 0.0.
    v = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Splits only at commas and trims each piece: "1.5, 2.25" gives 3.75, but an empty piece, as in
// "1,,2" or "1,", fails the whole sum.
std::optional<double> sum_f64_list(std::string_view value) {
  double sum = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = value.find(',', at);
    std::string_view piece = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    auto n = parse_decimal(base::trim_unicode_space(piece));
    if (!n) return std::nullopt;
    sum += *n;
    if (comma == std::string_view::npos) return sum;
    at = comma + 1;
  }
}

// Each token is digits then one unit letter: "1d 2h 3m 4s" is 86400+7200+180+4 = 93784; a bare
// number, "1h30m" as one token, or a total past 2^64-1 gives nothing.
std::optional<std::uint64_t> parse_print_secs(std::string_view value) {
  auto tokens = white_space_tokens(value);
  if (tokens.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (std::string_view token : tokens) {
    if (token.size() < 2) return std::nullopt;
    std::uint64_t unit = 0;
    switch (token.back()) {
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return std::nullopt;
    }
    std::string_view digits = token.substr(0, token.size() - 1);
    for (char c : digits)
      if (!is_digit(c)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    std::uint64_t secs = 0;
    if (__builtin_mul_overflow(n, unit, &secs) || __builtin_add_overflow(total, secs, &total)) return std::nullopt;
  }
  return total;
}

void summarize_gcode(std::string_view head, std::string_view tail, GcodeHeaderSummary& out) {
  GcodeLines lines = gcode_lines(head, tail);
  auto config = [&](std::string_view key) { return gcode_config_lookup(lines.comments, lines.config, key); };

  if (auto v = config("printer_model"); v && !base::trim_unicode_space(*v).empty()) out.printer_model = std::string(base::trim_unicode_space(*v));
  // A key that is present but unusable sets the field to null, as positive turns NaN, infinities,
  // zero and negatives into nothing.
  if (auto v = config("nozzle_diameter")) out.nozzle_mm = positive(parse_decimal(first_item(*v)));
  if (auto v = config("layer_height")) out.layer_height_mm = positive(parse_decimal(*v));
  if (auto v = config("filament_type"); v && !first_item(*v).empty()) out.filament_type = std::string(first_item(*v));
  if (auto v = config("filament_colour")) out.filament_colour = hex_colour(first_item(*v));

  // The total key is tried first; the other is tried only if it is missing or does not sum to a
  // positive number. "filament used [g] = 1.2, 3.4" gives 4.6.
  for (std::string_view key : {"total filament used [g]", "filament used [g]"}) {
    auto v = gcode_text_lookup(lines.comments, key);
    if (!v) continue;
    if (auto grams = positive(sum_f64_list(*v))) {
      out.est_grams = grams;
      break;
    }
  }
  if (auto v = gcode_text_lookup(lines.comments, "estimated printing time (normal mode)"))
    out.est_print_secs = parse_print_secs(*v);

  // The first comment with either prefix and a non-zero count wins; 19 and 20 are the lengths of
  // the two prefixes, so "total layer number: 250" gives 250.
  for (const auto& c : lines.comments) {
    std::string_view rest;
    if (c.text.starts_with("total layer number:")) rest = c.text.substr(19);
    else if (c.text.starts_with("total layers count =")) rest = c.text.substr(20);
    else continue;
    auto n = parse_u64(base::trim_unicode_space(rest));
    if (n && *n != 0) {
      out.layer_count = n;
      break;
    }
  }
}

GcodeWindows trim_windows(std::string head, std::string tail, bool whole_file) {
  if (whole_file) {
    // The file grew after its size was taken: keep whole lines within the limit.
    if (head.size() > kWholeFileLimit) {
      std::size_t nl = std::string_view(head).substr(0, kWholeFileLimit).rfind('\n');
      head.resize(nl == std::string::npos ? 0 : nl + 1);
    }
    return {std::move(head), {}};
  }
  // Window edges may fall mid-line, so the head drops text after its last newline and the tail
  // text up to its first; a tail with no newline is dropped whole.
  std::size_t last = head.rfind('\n');
  head.resize(last == std::string::npos ? 0 : last + 1);
  std::size_t first = tail.find('\n');
  tail.erase(0, first == std::string::npos ? tail.size() : first + 1);
  return {std::move(head), std::move(tail)};
}

namespace {

// Reads up to `want` bytes from `offset`; the error is the system's text.
base::Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t want) {
  // pread may return fewer bytes than asked, so it loops; EINTR retries, and a zero read ends the
  // file early, shrinking the string to what arrived.
  std::string out(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = ::pread(fd, out.data() + have, want - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

base::Result<GcodeHeaderSummary> read_gcode_header(const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  auto name = windows_file_name(path);
  if (!name) return base::err(fmt::format("Invalid file path: {}", shown));
  auto opened = open_regular_file(path);
  if (!opened.ok()) return std::move(opened).take_error();

  GcodeHeaderSummary summary;
  summary.file_name = base::utf8_lossy(*name);
  summary.size = opened->size;
  const int fd = opened->handle.get();
  auto cannot = [&](const std::string& why) { return base::err(fmt::format("Cannot read {}: {}", shown, why)); };

  // Small files are read from the start with one byte more than the limit, so growth since the
  // stat shows as an over-long head; larger files get kHeadWindow from the start and kTailWindow
  // from the end.
  const bool whole = summary.size <= kWholeFileLimit;
  auto head = read_at(fd, 0, whole ? kWholeFileLimit + 1 : kHeadWindow);
  if (!head.ok()) return cannot(head.error());
  std::string tail;
  if (!whole) {
    // Here size exceeds kWholeFileLimit, the sum of kHeadWindow and kTailWindow, so the offset is
    // positive and the tail starts after the head window ends.
    auto t = read_at(fd, summary.size - kTailWindow, kTailWindow);
    if (!t.ok()) return cannot(t.error());
    tail = std::move(*t);
  }
  GcodeWindows windows = trim_windows(std::move(*head), std::move(tail), whole);
  const std::string head_text = base::utf8_lossy(windows.head);
  const std::string tail_text = base::utf8_lossy(windows.tail);
  summarize_gcode(head_text, tail_text, summary);
  return summary;
}

}  // namespace korvane::hub::gcode
