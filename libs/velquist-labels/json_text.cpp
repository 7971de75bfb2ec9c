/*
 * Turns values into the store's JSON text. append_number and append_quoted are free helpers that
 * JsonWriter also uses for its scalars. JsonWriter keeps one count per open object or array in
 * counts_, and before_value, called by every key and value, decides from it whether a comma and,
 * in Indented layout, a newline and indent go first. A key sets after_key_ so its value follows
 * the colon directly. Each begin_* must be paired with an end_*, since end_* pops the count its
 * begin_* pushed.
 */
#include "velquist-labels/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvane::velquist {

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // No record that passed its checks holds one; JSON has no text for it.
    out += "null";
    return;
  }
  // The sign is written here and the rest works on the magnitude, so -0.0 gives "-0.0" and
  // negatives share the positive path.
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  // to_chars in scientific form with no precision yields the shortest digits that round-trip, e.g.
  // 12.25 becomes "1.225e+01".
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  digits += sci[0];
  // The point is dropped: "1.225e+01" gives "1225"; with a single digit ("6e+02") e_at is 1 and
  // nothing is added.
  if (e_at > 1) digits.append(sci.substr(2, e_at - 2));
  // atoi accepts the leading sign, so "+01" gives 1 and "-05" gives -5.
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // E.g. 600: digits "6", exponent 2, int_len 3, so two zeros and ".0" give "600.0"; for 12.25
      // int_len is 2 and "1225" splits into "12.25".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      // E.g. 0.000012: digits "12", exponent -5, so four zeros after "0." give "0.000012".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside the range the mantissa keeps its point only when it has more than one digit, and the
  // exponent always carries a sign without leading zeros: 9.99e-6 gives "9.99e-6", 1e16 gives
  // "1e+16".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string number_text(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

JsonWriter::JsonWriter(Layout layout, std::size_t reserve) : layout_(layout) { out_.reserve(reserve); }

void JsonWriter::newline(std::size_t level) {
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void JsonWriter::before_value() {
  // The value after a key belongs to that member, which key already counted and separated.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // Compares before incrementing, so the first member gets no comma; a top-level value (no open
  // container) gets nothing at all.
  if (counts_.back()++ > 0) out_ += ',';
  if (layout_ == Layout::Indented) newline(counts_.size());
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string_field(std::string_view name, std::string_view text) {
  key(name);
  string(text);
}

void JsonWriter::number_field(std::string_view name, double value) {
  key(name);
  number(value);
}

void JsonWriter::integer_field(std::string_view name, std::uint64_t value) {
  key(name);
  integer(value);
}

void JsonWriter::boolean_field(std::string_view name, bool value) {
  key(name);
  boolean(value);
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::end_object() {
  const bool had_members = counts_.back() > 0;
  counts_.pop_back();
  // An empty container stays "{}" or "[]" on one line; otherwise the closer goes on its own line
  // at the parent's depth.
  if (had_members && layout_ == Layout::Indented) newline(counts_.size());
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::end_array() {
  const bool had_elements = counts_.back() > 0;
  counts_.pop_back();
  if (had_elements && layout_ == Layout::Indented) newline(counts_.size());
  out_ += ']';
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void JsonWriter::number(double value) {
  before_value();
  append_number(out_, value);
}

void JsonWriter::integer(std::uint64_t value) {
  before_value();
  // 24 bytes hold the 20 digits of the largest uint64.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace korvane::velquist
