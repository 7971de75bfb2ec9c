/*
 * Implements both halves of the command channel without GTK: reading the page's script messages
 * into PageMessage, writing reply items back as JSON text, and gating raw-body requests of the
 * custom scheme. Both paths check the launch key with key_matches. A raw request passes refuse on
 * its head; accept then turns it into an Invoke. Replies become HTTP answers through response_for
 * or through the location and token answers.
 */
#include "shell/gtk/ipc.h"

#include <openssl/crypto.h>

#include <cctype>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_request.h"
#include "base/log.h"
#include "base/url.h"
#include "shell/runtime/args.h"
#include "shell/runtime/reply_file.h"

namespace korvane::shell::gtk {

namespace {

constexpr const char* kTarget = "korvane::shell::gtk";

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

IpcResponse failure(int status, std::string_view message) {
  return IpcResponse{status, "text/plain; charset=utf-8", text_bytes(message)};
}

// This is an ASCII case-insensitive name comparison. tolower gets unsigned char values because a
// negative char argument is undefined behaviour.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XY escapes and passes every other byte through unchanged, including '+'. For example,
// "plugin%3Ahttp" gives "plugin:http", while "a%zz" or a trailing "%4" gives nothing.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must exist. For "a%4" (size 3, i = 1), 3 >= 3 rejects it; for "%41", 2 >= 3
    // is false and decoding goes on.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, which is 'A'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// CRYPTO_memcmp takes the same time wherever the bytes differ. Lengths are compared first because
// it needs equal lengths. An empty secret never matches, so a launch without a key accepts no
// call.
bool key_matches(std::string_view given, std::string_view secret) {
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

namespace {

// A message of our own page that cannot be answered: without an id nothing can reach its caller.
std::optional<PageMessage> dropped(std::string_view why) {
  base::log::warn(kTarget, "page message dropped: {}", why);
  return std::nullopt;
}

}  // namespace

std::optional<PageMessage> read_page_message(std::string_view text, std::string_view secret) {
  auto read = base::json::read_request(text);
  // When the text fails to parse, `read_before_error` holds what was read before the failure
  // point. That is enough to find the key and id when they came first.
  const bool whole = !read.value.is_discarded();
  // Text that stops being JSON part way may still have named its call: it is answered then.
  Json& j = whole ? read.value : read.read_before_error;
  auto key = j.is_object() ? j.find("secret") : j.end();
  // A missing, non-string or wrong key drops the message with only a debug line and no reply.
  if (!j.is_object() || key == j.end() || !key->is_string() ||
      !key_matches(key->get_ref<const std::string&>(), secret)) {
    base::log::debug(kTarget, "a page message without this launch's key dropped");
    return std::nullopt;
  }
  auto kind = j.find("kind");
  // When /kind itself failed to read, the kind checks are skipped and the message is handled as a
  // call, so it can still be answered by its id.
  const bool kind_unread = base::json::unreadable_within(read, "/kind");
  if (!kind_unread && (kind == j.end() || !kind->is_string())) return dropped("it has no kind");
  PageMessage m;
  if (!kind_unread && *kind == "ready") {
    m.kind = PageMessage::Kind::Ready;
    return m;
  }
  if (!kind_unread && *kind != "invoke") return dropped("it is of an unknown kind");
  auto id = j.find("id");
  // This is the last place a keyed message is dropped; every later path returns a message carrying
  // an id.
  if (id == j.end() || base::json::unreadable_within(read, "/id")) return dropped("a call without a readable id");
  m.kind = PageMessage::Kind::Invoke;
  m.id = std::move(*id);
  auto cmd = j.find("cmd");
  // A non-string cmd leaves `command` empty; the command check further down answers such a call
  // with a refusal.
  if (cmd != j.end() && cmd->is_string()) m.command = cmd->get<std::string>();
  // Refusals are tried in order: text that does not parse, too-deep nesting, unreadable parts
  // under /args, then the command check. Only the first that applies is kept.
  if (!whole) {
    m.refusal = "request does not read: " + read.error;
    return m;
  }
  if (read.too_deep) {
    m.refusal = base::json::nesting_refusal();
    return m;
  }
  if (auto refusal = unreadable_refusal(text, read, m.command, "/args")) {
    m.refusal = std::move(refusal);
    return m;
  }
  if (auto refusal = command_refusal(j)) {
    m.refusal = std::move(refusal);
    return m;
  }
  // An absent or null args leaves the default empty object.
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) m.args = std::move(*args);
  // Repeats are kept only below /args, as pointers relative to it, so "/args/upload/id" is noted
  // as "/upload/id".
  m.repeated_keys = base::json::pointers_below(read.repeated_keys, "/args");
  return m;
}

// A JSON reply's value as text: the command's own text as it is, or the general writer's.
std::string value_text(const Reply& reply) {
  // JsonText goes out unchanged, so numbers keep their original spelling.
  return reply.kind == Reply::Kind::JsonText ? reply.text : base::json::dump(reply.json);
}

std::string reply_item(const Json& id, const Reply& reply) {
  Json item;
  item["kind"] = "reply";
  item["id"] = id;
  switch (reply.kind) {
    case Reply::Kind::Json:
    case Reply::Kind::JsonText: {
      item["ok"] = true;
      std::string text = base::json::dump(item);
      // The dump ends in '}'. Dropping it and appending `,"value":` plus the text puts the value
      // last, as in {"kind":"reply","id":3,"ok":true,"value":"1.0.245"}.
      text.pop_back();  // the value goes in as text, before the closing brace
      return text + R"(,"value":)" + value_text(reply) + "}";
    }
    case Reply::Kind::Raw:
      // If raw_bytes fails, the result is an ok:false reply carrying its error, not a missing
      // answer.
      if (auto bytes = raw_bytes(reply); bytes.ok()) {
        item["ok"] = true;
        // Bytes are base64-encoded because a delivery item is JSON text.
        item["raw"] =
            base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      } else {
        item["ok"] = false;
        item["error"] = bytes.error();
      }
      break;
    case Reply::Kind::Failure:
      item["ok"] = false;
      item["error"] = reply.message;
      break;
  }
  return base::json::dump(item);
}

std::string reply_location_item(const Json& id, std::string_view url) {
  Json item;
  item["kind"] = "reply";
  item["id"] = id;
  item["ok"] = true;
  item["rawUrl"] = std::string(url);
  return base::json::dump(item);
}

std::string reply_token_item(const Json& id, std::uint64_t token) {
  Json item;
  item["kind"] = "reply";
  item["id"] = id;
  item["ok"] = true;
  item["rawToken"] = token;
  return base::json::dump(item);
}

std::optional<std::string> command_of(std::string_view uri) {
  auto url = base::parse_url(uri);
  if (!url.ok() || url->scheme != kIpcScheme || url->host != "localhost" || url->port) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;
  std::string_view path = url->path;
  // A bare "/" names no command.
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  auto name = percent_decode(path.substr(1));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<IpcResponse> IpcGate::refuse(const IpcRequest& head) const {
  const std::string* key = nullptr;
  // Every header is scanned, so with repeated key headers the last one decides.
  for (const auto& [name, value] : head.headers)
    if (same_name(name, kKeyHeader)) key = &value;
  // Key and window are checked before method and path, so a request without the key gets 403
  // whatever its method or URI.
  if (!key || !key_matches(*key, secret_) || !head.window) return failure(403, "Forbidden");
  if (head.method != "POST") return failure(405, "Method not allowed");
  if (!command_of(head.uri)) return failure(404, "Not found");
  return std::nullopt;
}

std::variant<Invoke, IpcResponse> IpcGate::accept(IpcRequest request) const {
  // accept repeats the head checks, so it is correct without a prior refuse. Past this point the
  // command and window are known to be present, so both dereferences hold.
  if (auto refused = refuse(request)) return std::move(*refused);
  Invoke call;
  call.command = *command_of(request.uri);
  call.window = std::move(*request.window);
  call.origin_url = std::move(request.page_url);
  call.body = std::move(request.body);
  for (auto& [name, value] : request.headers)
    if (!same_name(name, kKeyHeader)) call.headers.set(std::move(name), std::move(value));
  return call;
}

IpcResponse response_for(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
    case Reply::Kind::JsonText:
      return IpcResponse{200, "application/json", text_bytes(value_text(reply))};
    case Reply::Kind::Raw: {
      // Bytes held in memory go out as they are. A file-backed reply is read here, and a failed
      // read becomes a 400.
      if (!reply.file) return IpcResponse{200, "application/octet-stream", reply.raw};
      auto bytes = reply.file->read();
      if (!bytes.ok()) return failure(400, bytes.error());
      return IpcResponse{200, "application/octet-stream", std::move(*bytes)};
    }
    case Reply::Kind::Failure:
      return failure(400, reply.message);
  }
  // Reached only if `kind` holds a value outside the enum.
  return failure(500, "unknown reply");
}

IpcResponse reply_location_response(std::string_view url) {
  return IpcResponse{200, std::string(kReplyLocationType), text_bytes(url)};
}

IpcResponse reply_token_response(std::uint64_t token) {
  return IpcResponse{200, std::string(kReplyTokenType), text_bytes(std::to_string(token))};
}

}  // namespace korvane::shell::gtk
