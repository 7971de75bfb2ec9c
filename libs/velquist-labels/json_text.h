#pragma once
// The JSON text this store writes, byte for byte: shortest numbers that keep ".0" on whole
// values and switch to exponent form outside [1e-5, 1e16), texts with only the quote, the
// backslash and control characters escaped, and the compact or indented record layout.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::velquist {

// The shortest digits that read back as the same double: 600.0, 0.00001, 1e-7, 1.25e+16, -0.0.
void append_number(std::string& out, double value);
std::string number_text(double value);

// The text between double quotes, minimally escaped.
void append_quoted(std::string& out, std::string_view text);

// Writes one JSON value, members in the order they are given. Compact: no whitespace at all.
// Indented: one member or element per line, two spaces per level, ": " after each key, "[]" for
// an empty array, nothing after the last closing bracket.
class JsonWriter {
 public:
  enum class Layout { Compact, Indented };
  explicit JsonWriter(Layout layout, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(double value);
  void integer(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A member: its key, then its value.
  void string_field(std::string_view name, std::string_view text);
  void number_field(std::string_view name, double value);
  void integer_field(std::string_view name, std::uint64_t value);
  void boolean_field(std::string_view name, bool value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline(std::size_t level);

  Layout layout_;
  std::string out_;
  std::vector<std::size_t> counts_;  // members written so far in each open container
  bool after_key_ = false;
};

}  // namespace korvane::velquist
