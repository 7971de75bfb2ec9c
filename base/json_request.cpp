#include "base/json_request.h"

#include <cstddef>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

namespace korvane::base::json {

namespace {

// Builds the value from the parser's events, which come without recursion; containers that reach
// the limit are skipped whole (only their depth is counted) instead of being built.
class RequestBuilder {
 public:
  RequestBuilder(RequestValue& out, int max_depth) : out_(out), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // An integer of the negative kind with the value 0 can only have been written "-0": it reads as
  // the float it names, so it cannot pass for an unsigned 0 (an integer argument has no sign).
  bool number_integer(Json::number_integer_t v) { return put(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(Json::binary_t(std::move(v)))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    out_.error = e.what();
    return false;
  }

 private:
  struct Open {
    Json* container;
    std::string pointer;
  };

  // Where the next value goes: the root, the next element of the open array, or the member of
  // the pending key in the open object. `pointer` receives its JSON pointer when asked for.
  Json* place(std::string* pointer) {
    if (open_.empty()) {
      if (pointer) pointer->clear();
      return &out_.value;
    }
    Open& top = open_.back();
    if (top.container->is_array()) {
      if (pointer) *pointer = fmt::format("{}/{}", top.pointer, top.container->size());
      top.container->push_back(nullptr);
      return &top.container->back();
    }
    const bool again = top.container->contains(key_);
    if (pointer || again) {
      std::string member = top.pointer + "/" + pointer_token(key_);
      if (again) out_.repeated_keys.push_back(member);
      if (pointer) *pointer = std::move(member);
    }
    return &(*top.container)[key_];
  }

  bool put(Json v) {
    if (skipped_ == 0) *place(nullptr) = std::move(v);
    return true;
  }

  bool open(Json v) {
    if (skipped_ > 0 || static_cast<std::size_t>(max_depth_) <= open_.size() + 1) {
      ++skipped_;
      out_.too_deep = true;
      return true;
    }
    std::string pointer;
    Json* slot = place(&pointer);
    *slot = std::move(v);
    // The open containers stay where they are: a parent grows only after its child is closed.
    open_.push_back(Open{slot, std::move(pointer)});
    return true;
  }

  bool close() {
    if (skipped_ > 0)
      --skipped_;
    else if (!open_.empty())
      open_.pop_back();
    return true;
  }

  RequestValue& out_;
  int max_depth_;
  std::vector<Open> open_;
  std::uint64_t skipped_ = 0;  // depth inside a skipped container
  std::string key_;
};

std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out += token[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

}  // namespace

RequestValue read_request(std::string_view text, int max_depth) {
  RequestValue out;
  RequestBuilder builder(out, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    out.error = e.what();
    ok = false;
  }
  if (!ok) out.value = Json(Json::value_t::discarded);
  return out;
}

std::string nesting_refusal(int max_depth) {
  return fmt::format("Request refused: nesting deeper than {} levels", max_depth - 1);
}

Result<Json> parse_bounded(std::string_view text, int max_depth) {
  auto read = read_request(text, max_depth);
  if (read.value.is_discarded()) return err(std::move(read.error));
  if (read.too_deep) return err(fmt::format("nesting deeper than {} levels", max_depth - 1));
  return std::move(read.value);
}

std::string pointer_token(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> pointers_below(const std::vector<std::string>& pointers, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& p : pointers)
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/')
      out.push_back(p.substr(prefix.size()));
  return out;
}

std::vector<std::string> repeated_members(const std::vector<std::string>& pointers, std::string_view object) {
  std::vector<std::string> out;
  for (const auto& rest : pointers_below(pointers, object)) {
    std::string_view token = std::string_view(rest).substr(1);
    if (token.find('/') == std::string_view::npos) out.push_back(unescape_token(token));
  }
  return out;
}

}  // namespace korvane::base::json
