#pragma once
// One source of JSON values for the record readers: either the bytes of a stored file, read
// strictly and in one pass, or a value the command layer has already parsed. The readers of
// records are written once against this interface; the two sources differ only where stored
// files must be stricter (duplicate keys, syntax, the position in the message) and in the text
// for an array with too many elements.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvane::velquist {

// The first problem met; ends the whole read.
struct ReadFailure {
  std::string message;
};

class JsonInput {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  virtual ~JsonInput() = default;

  // The kind of the next value (a stored file skips whitespace first).
  virtual Kind peek() = 0;
  virtual void null() = 0;
  virtual std::string string() = 0;
  virtual double f64() = 0;
  // An integer written without fraction or exponent, from 0 to max; wanted is "u32" or "u64".
  virtual std::uint64_t unsigned_integer(std::uint64_t max, std::string_view wanted) = 0;

  // After peek() answered Object: keys until the closing brace, which next_key consumes.
  virtual void begin_object() = 0;
  virtual bool next_key(std::string& key, bool first) = 0;
  // After peek() answered Array: elements; end_array closes it once the caller wants no more.
  virtual void begin_array() = 0;
  virtual bool next_element(bool first) = 0;
  virtual void end_array() = 0;

  // Reads past one value of any kind and depth.
  virtual void skip() = 0;

  [[noreturn]] virtual void invalid_type(std::string_view wanted) = 0;
  [[noreturn]] virtual void fail(std::string message) = 0;
};

// The bytes of one stored file. Failures carry " at line {line} column {column}".
class TextInput final : public JsonInput {
 public:
  explicit TextInput(std::string_view text) : text_(text) {}

  Kind peek() override;
  void null() override;
  std::string string() override;
  double f64() override;
  std::uint64_t unsigned_integer(std::uint64_t max, std::string_view wanted) override;
  void begin_object() override;
  bool next_key(std::string& key, bool first) override;
  void begin_array() override;
  bool next_element(bool first) override;
  void end_array() override;
  void skip() override;
  [[noreturn]] void invalid_type(std::string_view wanted) override;
  [[noreturn]] void fail(std::string message) override;

  // After the top-level value: only whitespace may follow.
  void finish();

 private:
  struct Number {
    enum class Type { Unsigned, Negative, Float } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  [[noreturn]] void fail_at(std::size_t offset, std::string_view message);
  [[noreturn]] void fail_here(std::string_view message) { fail_at(pos_, message); }
  [[noreturn]] void fail_peek(std::string_view message) { fail_at(pos_ + 1, message); }
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(text_[pos_]); }
  bool skip_whitespace();  // false at the end of the text
  void literal(std::string_view rest);
  std::string parse_string();
  void parse_string_into(std::string* out);
  void parse_hex_escape(std::string* out);
  unsigned read_hex4();
  Number parse_number();
  std::string describe_scalar();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A value parsed by the command layer; no position in the failures.
class ValueInput final : public JsonInput {
 public:
  explicit ValueInput(const base::json::Json& value) : current_(&value) {}

  Kind peek() override;
  void null() override;
  std::string string() override;
  double f64() override;
  std::uint64_t unsigned_integer(std::uint64_t max, std::string_view wanted) override;
  void begin_object() override;
  bool next_key(std::string& key, bool first) override;
  void begin_array() override;
  bool next_element(bool first) override;
  void end_array() override;
  void skip() override {}
  [[noreturn]] void invalid_type(std::string_view wanted) override;
  [[noreturn]] void fail(std::string message) override;

 private:
  struct Frame {
    const base::json::Json* container;
    base::json::Json::const_iterator member;  // objects
    std::size_t index = 0;                  // arrays
  };
  const base::json::Json* current_;
  std::vector<Frame> frames_;
};

}  // namespace korvane::velquist
