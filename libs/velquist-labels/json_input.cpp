/*
 * Two readers behind one JsonInput interface: TextInput walks raw text by a byte position and
 * throws ReadFailure with line and column, and ValueInput walks an already parsed Json tree by a
 * stack of frames. A caller peeks at the kind and then calls the reader for it; containers are
 * walked with begin_object or begin_array, then next_key or next_element until false, and skip
 * consumes a whole value without building it. Both build their messages as "invalid type: X,
 * expected Y" or "invalid value: ...", with X from describe_scalar or describe_value, so the same
 * mistake reads alike from a file or from command arguments.
 */
#include "base/json.h"
#include "velquist-labels/json_input.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <charconv>

#include <fmt/format.h>
#include <locale.h>

#include "base/utf8.h"
#include "velquist-labels/json_text.h"

namespace korvane::velquist {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character; read_hex4 turns it into an "invalid escape" failure.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes a found string for error messages the same way JSON output quotes it.
std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Correctly rounded text to double; only reached for numbers with a fraction or an exponent,
// or integers beyond 64 bits. false when the magnitude is too large for a double.
bool text_to_double(std::string_view token, double& out) {
  // parse_number has already checked the JSON grammar, so from_chars sees only an optional minus,
  // digits, fraction and exponent; it does not depend on the process locale.
  const auto res = std::from_chars(token.data(), token.data() + token.size(), out);
  if (res.ec == std::errc()) return true;
  // Out of range either way: tell underflow (a zero or subnormal result) from overflow.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(token);
  const double v = ::strtod_l(copy.c_str(), nullptr, c_locale);
  // Overflow gives infinity and is refused, so "1e400" fails as "number out of range"; underflow
  // such as "1e-400" is accepted as zero or a subnormal.
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace

// ---- stored file text ------------------------------------------------------------------------

void TextInput::fail_at(std::size_t offset, std::string_view message) {
  // Offsets past the end are clamped so a failure at the end still gets a position.
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw ReadFailure{fmt::format("{} at line {} column {}", message, line, offset - line_start)};
}

// Reports at the current position.
void TextInput::fail(std::string message) { fail_here(message); }

// Only the four JSON whitespace characters are skipped; true means a character remains and pos_ is
// on it.
bool TextInput::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

// Only the first character decides the kind and nothing is consumed; "nope" is Null here and fails
// later in literal.
JsonInput::Kind TextInput::peek() {
  if (!skip_whitespace()) fail_here("EOF while parsing a value");
  switch (cur()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (cur() == '-' || is_digit(cur())) return Kind::Number;
      fail_peek("expected value");
  }
}

// The caller has already consumed the first character; each further one must match, and running
// out is an EOF failure.
void TextInput::literal(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) fail_here("EOF while parsing a value");
    const char got = text_[pos_++];
    if (got != expected) fail_here("expected ident");
  }
}

void TextInput::null() {
  ++pos_;
  literal("ull");
}

// pos_ moves past each character before it is checked, so a bad digit is reported just after
// itself.
unsigned TextInput::read_hex4() {
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) fail_here("EOF while parsing a string");
    const int v = hex_value(cur());
    ++pos_;
    if (v < 0) fail_here("invalid escape");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return n;
}

void TextInput::parse_hex_escape(std::string* out) {
  const unsigned n = read_hex4();
  std::uint32_t cp = n;
  // A value from DC00 to DFFF may not stand first.
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (at_end()) fail_here("EOF while parsing a string");
    if (cur() != '\\') fail_peek("unexpected end of hex escape");
    ++pos_;
    if (at_end()) fail_here("EOF while parsing a string");
    if (cur() != 'u') fail_peek("unexpected end of hex escape");
    ++pos_;
    const unsigned n2 = read_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
  }
  // With a null out the escape is only checked.
  if (out) base::append_utf8(*out, cp);
}

// At the opening quote; out may be null to only check the text.
void TextInput::parse_string_into(std::string* out) {
  ++pos_;
  // Start of the current run of raw bytes, copied unchanged when the run ends.
  std::size_t segment = pos_;
  // Each run is checked as UTF-8 on its own; runs end only at a quote or backslash, both ASCII, so
  // a multi-byte character is never split.
  auto flush = [&] {
    const std::string_view raw = text_.substr(segment, pos_ - segment);
    if (!base::is_valid_utf8(raw)) fail_here("invalid unicode code point");
    if (out) out->append(raw);
  };
  for (;;) {
    if (at_end()) fail_here("EOF while parsing a string");
    const unsigned char c = cur();
    if (c == '"') {
      flush();
      ++pos_;
      return;
    }
    if (c == '\\') {
      flush();
      ++pos_;
      if (at_end()) fail_here("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': parse_hex_escape(out); break;
        default: fail_here("invalid escape");
      }
      // The next raw run begins after the escape.
      segment = pos_;
      continue;
    }
    // Bytes below 0x20 must be escaped; bytes from 0x80 up pass here and are checked by flush.
    if (c < 0x20) {
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
  }
}

std::string TextInput::parse_string() {
  std::string out;
  parse_string_into(&out);
  return out;
}

// Follows the JSON number grammar: optional minus, a lone 0 or digits not led by 0, optional
// fraction, optional exponent.
TextInput::Number TextInput::parse_number() {
  const std::size_t start = pos_;
  const bool negative = cur() == '-';
  if (negative) ++pos_;
  if (at_end()) fail_here("invalid number");
  bool is_float = false;
  if (cur() == '0') {
    ++pos_;
    // "01" is refused; a leading zero may only stand alone.
    if (!at_end() && is_digit(cur())) fail_peek("invalid number");
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) ++pos_;
  } else {
    fail_peek("invalid number");
  }
  if (!at_end() && cur() == '.') {
    ++pos_;
    // At least one digit must follow the point, so "1." fails.
    if (at_end() || !is_digit(cur())) fail_here("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
    is_float = true;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    // The exponent needs a digit after its optional sign, so "1e" and "1e+" fail.
    if (at_end() || !is_digit(cur())) fail_here("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
    is_float = true;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  Number n{Number::Type::Float};
  // Integers are tried as 64-bit first; a fraction or exponent always goes to double, so "1.0" is
  // Float.
  if (!is_float) {
    const std::string_view digits = negative ? token.substr(1) : token;
    std::uint64_t u = 0;
    // More than 20 digits or a value above 2^64-1 fails here and falls through to double.
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (res.ec == std::errc()) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = u;
        return n;
      }
      // -0 is a float, as is anything below the smallest 64-bit integer.
      if (u != 0 && u <= (std::uint64_t{1} << 63)) {
        n.type = Number::Type::Negative;
        // The negation is done unsigned, so "-9223372036854775808" gives u = 2^63 and converts to
        // the smallest int64 without signed overflow.
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
  }
  // Also reached for "-0" and for negatives below the smallest int64.
  if (!text_to_double(token, n.f)) fail_here("number out of range");
  return n;
}

// Scalars are read so that a following failure points after them; arrays and objects are not
// consumed.
std::string TextInput::describe_scalar() {
  switch (peek()) {
    case Kind::Null: null(); return "null";
    case Kind::Boolean:
      if (cur() == 't') {
        ++pos_;
        literal("rue");
        return "boolean `true`";
      }
      ++pos_;
      literal("alse");
      return "boolean `false`";
    case Kind::Number: {
      const Number n = parse_number();
      switch (n.type) {
        case Number::Type::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Type::Negative: return fmt::format("integer `{}`", n.i);
        case Number::Type::Float: return fmt::format("floating point `{}`", number_text(n.f));
      }
      return {};
    }
    case Kind::String: return "string " + quoted_text(parse_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

// Always throws: a container is reported at its start, a scalar after it has been read and
// described.
void TextInput::invalid_type(std::string_view wanted) {
  const Kind kind = peek();
  if (kind == Kind::Array || kind == Kind::Object)
    fail_peek(fmt::format("invalid type: {}, expected {}", kind == Kind::Array ? "sequence" : "map", wanted));
  const std::string found = describe_scalar();
  fail_here(fmt::format("invalid type: {}, expected {}", found, wanted));
}

std::string TextInput::string() {
  if (peek() != Kind::String) invalid_type("a string");
  return parse_string();
}

// Integers are accepted and converted; values above 2^53 may round.
double TextInput::f64() {
  if (peek() != Kind::Number) invalid_type("f64");
  const Number n = parse_number();
  switch (n.type) {
    case Number::Type::Unsigned: return static_cast<double>(n.u);
    case Number::Type::Negative: return static_cast<double>(n.i);
    case Number::Type::Float: return n.f;
  }
  return 0;
}

// wanted is only the message text; for max 255 the text "300" fails as "invalid value: integer
// `300`, expected " followed by wanted.
std::uint64_t TextInput::unsigned_integer(std::uint64_t max, std::string_view wanted) {
  if (peek() != Kind::Number) invalid_type(wanted);
  const Number n = parse_number();
  switch (n.type) {
    // Each case ends in a failure or a return; fail_here throws, so nothing falls into the next
    // case.
    case Number::Type::Unsigned:
      if (n.u > max) fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, wanted));
      return n.u;
    case Number::Type::Negative:
      fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, wanted));
    case Number::Type::Float:
      fail_here(fmt::format("invalid type: floating point `{}`, expected {}", number_text(n.f), wanted));
  }
  return 0;
}

// The caller has peeked Object, so pos_ is on '{'.
void TextInput::begin_object() { ++pos_; }

// first is true only for the first call of an object; later calls need a comma. On true, pos_ is
// after the colon, ready for the value.
bool TextInput::next_key(std::string& key, bool first) {
  if (!skip_whitespace()) fail_here("EOF while parsing an object");
  unsigned char c = cur();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `}`");
    ++pos_;
    if (!skip_whitespace()) fail_here("EOF while parsing a value");
    c = cur();
    // "{"a":1,}" fails here as a trailing comma.
    if (c == '}') fail_peek("trailing comma");
  }
  if (c != '"') fail_peek("key must be a string");
  key.clear();
  parse_string_into(&key);
  if (!skip_whitespace()) fail_here("EOF while parsing an object");
  if (cur() != ':') fail_peek("expected `:`");
  ++pos_;
  return true;
}

void TextInput::begin_array() { ++pos_; }

// Unlike next_key, the closing ']' is left for end_array or skip to consume.
bool TextInput::next_element(bool first) {
  if (!skip_whitespace()) fail_here("EOF while parsing a list");
  const unsigned char c = cur();
  if (c == ']') return false;
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    ++pos_;
    if (!skip_whitespace()) fail_here("EOF while parsing a value");
    if (cur() == ']') fail_peek("trailing comma");
  }
  return true;
}

// Called once the caller has read the elements it wants: a ']' ends the array, a comma then ']' is
// a trailing comma, and any further element fails as trailing characters.
void TextInput::end_array() {
  if (!skip_whitespace()) fail_here("EOF while parsing a list");
  if (cur() == ']') {
    ++pos_;
    return;
  }
  if (cur() == ',') {
    ++pos_;
    if (skip_whitespace() && cur() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void TextInput::skip() {
  struct Open {
    bool object;
    bool first;
  };
  // Each entry remembers whether it is an object and whether its first member is still to come.
  std::vector<Open> open;  // no recursion: an ignored member may nest as deep as it likes
  std::string scratch;
  for (;;) {
    switch (peek()) {
      case Kind::Null: null(); break;
      case Kind::Boolean:
        if (cur() == 't') {
          ++pos_;
          literal("rue");
        } else {
          ++pos_;
          literal("alse");
        }
        break;
      case Kind::Number: parse_number(); break;
      case Kind::String: parse_string_into(nullptr); break;
      case Kind::Array:
        ++pos_;
        open.push_back({false, true});
        break;
      case Kind::Object:
        ++pos_;
        open.push_back({true, true});
        break;
    }
    // After each value, ask the innermost open container for its next member; on more, go read it,
    // otherwise close it and ask its parent.
    for (;;) {
      if (open.empty()) return;
      Open& top = open.back();
      const bool first = top.first;
      top.first = false;
      bool more;
      if (top.object) {
        more = next_key(scratch, first);
      } else {
        more = next_element(first);
        // next_element leaves ']' in place, so it is consumed here; next_key consumes '}' itself.
        if (!more) ++pos_;
      }
      if (more) break;
      open.pop_back();
    }
  }
}

// Only whitespace may follow the top value.
void TextInput::finish() {
  if (skip_whitespace()) fail_peek("trailing characters");
}

// ---- parsed command arguments ----------------------------------------------------------------

namespace {

// Gives the same wording as describe_scalar, so file and argument errors match.
std::string describe_value(const base::json::Json& v) {
  using T = base::json::Json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", number_text(v.get<double>()));
    case T::string: return "string " + quoted_text(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return "unknown value";
}

}  // namespace

// Binary and discarded values have no JSON kind and fail.
JsonInput::Kind ValueInput::peek() {
  using T = base::json::Json::value_t;
  switch (current_->type()) {
    case T::null: return Kind::Null;
    case T::boolean: return Kind::Boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return Kind::Number;
    case T::string: return Kind::String;
    case T::array: return Kind::Array;
    case T::object: return Kind::Object;
    case T::binary:
    case T::discarded: break;
  }
  fail(fmt::format("invalid type: {}, expected a JSON value", describe_value(*current_)));
}

// A tree null has nothing to consume.
void ValueInput::null() {}

std::string ValueInput::string() {
  if (!current_->is_string()) invalid_type("a string");
  return current_->get<std::string>();
}

double ValueInput::f64() {
  if (current_->is_number_unsigned()) return static_cast<double>(current_->get<std::uint64_t>());
  if (current_->is_number_integer()) return static_cast<double>(current_->get<std::int64_t>());
  if (current_->is_number_float()) return current_->get<double>();
  invalid_type("f64");
}

// A signed integer is accepted when not negative; both kinds are then held to max.
std::uint64_t ValueInput::unsigned_integer(std::uint64_t max, std::string_view wanted) {
  std::uint64_t u = 0;
  if (current_->is_number_unsigned()) {
    u = current_->get<std::uint64_t>();
  } else if (current_->is_number_integer()) {
    const auto i = current_->get<std::int64_t>();
    if (i < 0) fail(fmt::format("invalid value: integer `{}`, expected {}", i, wanted));
    u = static_cast<std::uint64_t>(i);
  } else {
    invalid_type(wanted);
  }
  if (u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", u, wanted));
  return u;
}

// The frame's iterator walks object members; current_ stays on the container until next_key moves
// it.
void ValueInput::begin_object() { frames_.push_back(Frame{current_, current_->begin(), 0}); }

// Members come in the tree's own order; at the end the frame is popped here, so objects need no
// end call.
bool ValueInput::next_key(std::string& key, bool) {
  Frame& f = frames_.back();
  if (f.member == f.container->end()) {
    frames_.pop_back();
    return false;
  }
  key = f.member.key();
  current_ = &f.member.value();
  ++f.member;
  return true;
}

void ValueInput::begin_array() { frames_.push_back(Frame{current_, current_->begin(), 0}); }

// Does not pop the frame at the end; end_array does.
bool ValueInput::next_element(bool) {
  Frame& f = frames_.back();
  if (f.index >= f.container->size()) return false;
  current_ = &(*f.container)[f.index++];
  return true;
}

// Elements left over mean the array was longer than the caller reads; the message gives the whole
// length.
void ValueInput::end_array() {
  const Frame& f = frames_.back();
  if (f.index < f.container->size())
    fail(fmt::format("invalid length {}, expected fewer elements in array", f.container->size()));
  frames_.pop_back();
}

void ValueInput::invalid_type(std::string_view wanted) {
  fail(fmt::format("invalid type: {}, expected {}", describe_value(*current_), wanted));
}

// Unlike TextInput, no position is attached, as a parsed tree has none.
void ValueInput::fail(std::string message) { throw ReadFailure{std::move(message)}; }

}  // namespace korvane::velquist
