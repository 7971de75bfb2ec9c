#pragma once
// The command channel without GTK (the page's half is described in dist/README.md):
//  - JSON commands arrive as text messages of the script message handler `korvane`
//    ({"kind":"invoke",…} and {"kind":"ready",…}); their replies go back as delivery items;
//  - raw-body commands are POSTs to korvane-ipc://localhost/<command>, answered as HTTP.
// Every call must carry this launch's key; the permission authority then decides from the
// calling window's label and page URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/runtime/invoke.h"

namespace korvane::shell::gtk {

inline constexpr std::string_view kIpcScheme = "korvane-ipc";
inline constexpr std::string_view kRawEndpoint = "korvane-ipc://localhost/";
inline constexpr std::string_view kKeyHeader = "Korvane-Ipc-Secret";
inline constexpr std::string_view kMessageHandler = "korvane";

bool key_matches(std::string_view given, std::string_view secret);

// ---- script messages ----

struct PageMessage {
  enum class Kind { Ready, Invoke };
  Kind kind = Kind::Ready;
  Json id;  // Invoke: the page's call id, echoed in the reply
  std::string command;
  Json args = Json::object();
  std::vector<std::string> repeated_keys;  // JSON pointers into `args`
  // Set when the call cannot run (it nests too deep, part of it does not read, it names no
  // command): the call is answered with it.
  std::optional<std::string> refusal;
};

// A message of our page client with this launch's key; absent for anything else (which is
// dropped without an answer: a caller without the key is not ours to talk to, and a call
// without an id cannot be answered).
std::optional<PageMessage> read_page_message(std::string_view text, std::string_view secret);

// The delivery item that answers call `id`.
std::string reply_item(const Json& id, const Reply& reply);
// The delivery item that answers call `id` with raw bytes the page fetches from `url` (the reply
// listener's, for large replies).
std::string reply_location_item(const Json& id, std::string_view url);
// The same for bytes the page extension hands to the page under `token`.
std::string reply_token_item(const Json& id, std::uint64_t token);

// User messages between the shell and the page extension (the extension spells them too).
inline constexpr const char* kRawReplyMessage = "korvane-raw-reply";  // (t) token, one memory file
inline constexpr const char* kExtensionHello = "korvane-page-extension";

// ---- raw-body requests ----

struct IpcRequest {
  std::string method;
  std::string uri;  // the full request URI
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::string page_url;               // the calling web view's current URI
  std::optional<std::string> window;  // label of the calling view's window; absent: not ours
};

struct IpcResponse {
  int status = 200;
  std::string content_type;
  Bytes body;
};

class IpcGate {
 public:
  explicit IpcGate(std::string secret) : secret_(std::move(secret)) {}

  // The answer to a request that is refused from its head alone (the wrong key, not one of our
  // web views, not a POST, not a command URI): checked before any body is read.
  std::optional<IpcResponse> refuse(const IpcRequest& head) const;
  // The call to route (its resolver still unset), or the answer to a request that is not routed.
  // The body always reaches the command as bytes, with every header but the key.
  std::variant<Invoke, IpcResponse> accept(IpcRequest request) const;

 private:
  std::string secret_;
};

IpcResponse response_for(const Reply& reply);
// A raw-body call's raw result to fetch from `url`: the URL is the body, of this type.
inline constexpr std::string_view kReplyLocationType = "application/x-korvane-reply-location";
IpcResponse reply_location_response(std::string_view url);
// A raw-body call's raw result that the page extension hands over under the token in the body.
inline constexpr std::string_view kReplyTokenType = "application/x-korvane-reply-token";
IpcResponse reply_token_response(std::uint64_t token);

// The command named by a request URI's path, percent-decoded; absent when the URI is not ours.
std::optional<std::string> command_of(std::string_view uri);

}  // namespace korvane::shell::gtk
