#pragma once
// One command call from the page: name, JSON arguments or a raw body with headers, and the
// resolver through which exactly one reply goes back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::shell {

// The one JSON type of replies and events: objects keep the order code writes their members in,
// which is the order the page sees.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Request headers; names compare without regard to letter case.
class Headers {
 public:
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The arguments of a call: a JSON value (normally an object keyed by camelCase names) or raw bytes.
using Body = std::variant<Json, Bytes>;

class ReplyFile;  // shell/runtime/reply_file.h

struct Reply {
  // JsonText: one JSON value as text the command wrote itself, which the transports pass on
  // byte for byte (its number and string forms stay the command's, not the general writer's).
  enum class Kind { Json, Raw, Failure, JsonText };
  Kind kind = Kind::Json;
  Json json;           // Kind::Json
  Bytes raw;           // Kind::Raw, unless the bytes are in `file`
  std::string message; // Kind::Failure: the page sees a rejected call with this string
  // Kind::Raw: the bytes in a sealed memory file instead of `raw`, for large replies written
  // there as they were produced (ReplyFileWriter); the page gets the file itself.
  std::shared_ptr<const ReplyFile> file = {};
  std::string text = {};  // Kind::JsonText

  static Reply ok(Json value) { return Reply{Kind::Json, std::move(value), {}, {}}; }
  static Reply bytes(Bytes value) { return Reply{Kind::Raw, nullptr, std::move(value), {}}; }
  static Reply sealed(std::shared_ptr<const ReplyFile> bytes) {
    return Reply{Kind::Raw, nullptr, {}, {}, std::move(bytes)};
  }
  static Reply failure(std::string text) { return Reply{Kind::Failure, nullptr, {}, std::move(text)}; }
  // Checked once here: text that is not exactly one JSON value answers a failure instead.
  static Reply json_text(std::string text);

  // Kind::Raw: the number of bytes, wherever they are.
  std::size_t raw_size() const;
};

// Sends exactly one reply, from any thread. Later replies are ignored; a resolver dropped without
// a reply answers a failure so the page never waits for ever.
class Resolver {
 public:
  using Sink = std::function<void(Reply)>;
  Resolver() = default;
  explicit Resolver(Sink sink);

  void resolve(Json value) const { send(Reply::ok(std::move(value))); }
  void resolve_raw(Bytes value) const { send(Reply::bytes(std::move(value))); }
  void resolve_file(std::shared_ptr<const ReplyFile> bytes) const { send(Reply::sealed(std::move(bytes))); }
  void reject(std::string message) const { send(Reply::failure(std::move(message))); }
  void send(Reply reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  Body body = Json::object();
  Headers headers;
  std::string window = "main";  // label of the calling window
  std::string origin_url;       // URL of the calling page; empty for calls from inside the process
  // JSON pointers into `body` of the members the request gave more than once; `body` holds the
  // last value of each. Only the readers of records that refuse a repeated key look at them.
  std::vector<std::string> repeated_keys;
  Resolver resolver;

  bool raw() const { return std::holds_alternative<Bytes>(body); }
};

}  // namespace korvane::shell
