#include "base/json_request.h"

#include <algorithm>
#include <cctype>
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
    out_.read_before_error = std::move(out_.value);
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

// Reads the text token by token as the parser does, building nothing: a string or number token
// the parser refuses is written as null (a key as ""), and noted with its place, so that a
// second parse reads the rest of the request. Stops at the first fault of the structure itself,
// which the parser then reports.
class Mender {
 public:
  explicit Mender(std::string_view text) : text_(text) {}

  void run() {
    std::size_t i = starts_with_bom(text_) ? 3 : 0;
    const std::size_t n = text_.size();
    while (i < n) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '"') {
        std::size_t j = i + 1;
        while (j < n && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
        if (j >= n) break;
        ++j;
        if (!frames_.empty() && frames_.back().object && frames_.back().want_key)
          read_key(i, j);
        else
          scalar(i, j);
        i = j;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t j = i + 1;
        while (j < n && (std::isdigit(static_cast<unsigned char>(text_[j])) || text_[j] == '.' || text_[j] == 'e' ||
                         text_[j] == 'E' || text_[j] == '+' || text_[j] == '-'))
          ++j;
        scalar(i, j);
        i = j;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::size_t j = i;
        while (j < n && std::isalpha(static_cast<unsigned char>(text_[j]))) ++j;
        const auto word = text_.substr(i, j - i);
        if (word != "true" && word != "false" && word != "null") break;
        i = j;
      } else if (c == '{' || c == '[') {
        const std::size_t outer = path_.size();
        enter_value();
        frames_.push_back(Frame{c == '{', i, outer});
        ++i;
      } else if (c == '}' || c == ']') {
        if (frames_.empty()) break;
        path_.resize(frames_.back().path_size);
        frames_.pop_back();
        ++i;
      } else if (c == ',') {
        if (frames_.empty()) break;
        Frame& top = frames_.back();
        if (top.object)
          top.want_key = true;
        else
          ++top.index;
        ++i;
      } else if (c == ':') {
        ++i;
      } else {
        break;
      }
    }
    out_.append(text_.substr(copied_));
  }

  std::string& mended() { return out_; }
  std::vector<Unreadable>& unreadable() { return unreadable_; }

 private:
  struct Frame {
    bool object;
    std::size_t start;
    std::size_t path_size;  // the pointer's length outside this container
    std::uint64_t index = 0;
    bool want_key = true;
    std::string_view key = {};  // the pending key's token
  };

  static bool reads(std::string_view token) { return Json::accept(token.begin(), token.end()); }

  // The pointer of the value that starts next, onto path_.
  void enter_value() {
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    if (frames_.size() == 1) member_noted_ = false;
    if (top.object) {
      std::string name;
      if (!top.key.empty()) name = Json::parse(top.key.begin(), top.key.end()).get<std::string>();
      path_ += "/" + pointer_token(name);
    } else {
      path_ += "/" + std::to_string(top.index);
    }
  }

  void read_key(std::size_t begin, std::size_t end) {
    Frame& top = frames_.back();
    top.want_key = false;
    top.key = text_.substr(begin, end - begin);
    if (reads(top.key)) return;
    top.key = {};
    if (frames_.size() == 1) member_noted_ = false;
    note(begin, end, "\"\"", path_, false);
  }

  void scalar(std::size_t begin, std::size_t end) {
    // A request that is one unreadable value has nothing else to read.
    if (frames_.empty() || reads(text_.substr(begin, end - begin))) return;
    const std::size_t outer = path_.size();
    enter_value();
    note(begin, end, "null", path_, true);
    path_.resize(outer);
  }

  void note(std::size_t begin, std::size_t end, std::string_view replacement, const std::string& pointer,
            bool own_start) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_ += replacement;
    copied_ = end;
    if (member_noted_) return;
    member_noted_ = true;
    Unreadable u;
    u.pointer = pointer;
    for (std::size_t k = 1; k < frames_.size(); ++k) u.starts.push_back(frames_[k].start);
    if (own_start) u.starts.push_back(begin);
    auto strict = parse_strict(text_.substr(begin, end - begin));
    if (!strict.ok()) u.error = strict.error();
    unreadable_.push_back(std::move(u));
  }

  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  std::vector<Frame> frames_;
  std::string path_;
  bool member_noted_ = false;  // the current member of the request has its unreadable value noted
  std::vector<Unreadable> unreadable_;
};

// The text of the JSON value that starts at `at`, read lexically up to its end.
std::string_view value_text(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  if (at >= n) return {};
  std::size_t i = at;
  std::uint64_t depth = 0;
  do {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      ++i;
    } else if (depth == 0) {
      while (i < n && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    } else {
      ++i;
    }
  } while (depth > 0 && i < n);
  return text.substr(at, i - at);
}

RequestValue read_events(std::string_view text, int max_depth) {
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
  RequestValue out = read_events(text, max_depth);
  if (!out.value.is_discarded()) return out;
  Mender mender(text);
  mender.run();
  if (mender.unreadable().empty()) return out;
  RequestValue mended = read_events(mender.mended(), max_depth);
  mended.unreadable = std::move(mender.unreadable());
  // A fault of the structure remains; the first fault of the text is the one to report.
  if (mended.value.is_discarded()) mended.error = std::move(out.error);
  return mended;
}

bool unreadable_within(const RequestValue& read, std::string_view pointer) {
  return std::any_of(read.unreadable.begin(), read.unreadable.end(), [&](const Unreadable& u) {
    return u.pointer.compare(0, pointer.size(), pointer) == 0 &&
           (u.pointer.size() == pointer.size() || u.pointer[pointer.size()] == '/');
  });
}

std::optional<UnreadableMember> unreadable_member(std::string_view text, const RequestValue& read,
                                                  std::string_view object) {
  if (read.unreadable.empty() || !read.value.is_object()) return std::nullopt;
  const Unreadable& first = read.unreadable.front();
  const std::string prefix = std::string(object) + "/";
  if (first.pointer.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const Json::json_pointer at{std::string(object)};
  if (!read.value.contains(at) || !read.value.at(at).is_object()) return std::nullopt;
  const std::size_t level = static_cast<std::size_t>(std::count(object.begin(), object.end(), '/'));
  if (level >= first.starts.size()) return std::nullopt;
  const std::string_view rest = std::string_view(first.pointer).substr(prefix.size());
  UnreadableMember member{unescape_token(rest.substr(0, rest.find('/'))), first.error};
  auto strict = parse_strict(value_text(text, first.starts[level]), StrictLimits{kRequestMaxDepth, false});
  if (!strict.ok()) member.error = strict.error();
  return member;
}

std::string nesting_refusal(int max_depth) {
  return fmt::format("Request refused: nesting deeper than {} levels", max_depth - 1);
}

Result<Json> parse_bounded(std::string_view text, int max_depth) {
  auto read = read_events(text, max_depth);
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
