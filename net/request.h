#pragma once
// One request to the engine: method, parsed URL, headers, a body (bytes, or a source of known or
// unknown length) and the options that govern it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "base/url.h"
#include "net/headers.h"

namespace korvane::net {

using Bytes = std::vector<std::uint8_t>;

// A request body handed to the connection as it takes it. Called on the engine's own strand,
// never concurrently.
class BodySource {
 public:
  virtual ~BodySource() = default;
  struct Read {
    enum class Kind { Data, Pause, End, Fail };
    Kind kind;
    std::size_t size = 0;
  };
  // Data: `size` bytes were written to `buffer`. Pause: nothing yet; `wake` is called (from any
  // thread, at most once) when reading may go on.
  virtual Read read(char* buffer, std::size_t capacity, std::function<void()> wake) = 0;
  // The text of a Fail.
  virtual std::string failure() const = 0;
  // The connection no longer reads.
  virtual void detach() = 0;
};

// A redirect about to be followed.
struct Hop {
  int status;
  const base::Url& from;
  std::string_view location;
  const base::Url& to;
};

struct RedirectPolicy {
  // Off: a redirect is answered like any other reply.
  bool follow = false;
  // Redirects followed at most; one more fails with "too many redirects".
  std::size_t max_hops = 20;
  // Asked before each hop; a failure refuses the hop with its text.
  std::function<base::Status(const Hop&)> check;
  // A Location that does not resolve makes the redirect the reply; otherwise the request fails
  // with "invalid redirect location {}".
  bool unresolvable_is_reply = false;
  // Request headers that never follow a hop to another origin.
  std::vector<std::string> origin_bound{"authorization"};
};

struct Limits {
  // Name lookup, TCP and TLS set-up of a new connection.
  std::optional<std::chrono::milliseconds> connect;
  // From the send to the last byte of the reply body, every hop included.
  std::optional<std::chrono::milliseconds> total;
  // No byte moved while the engine waits on the peer (time the reader or the body source keeps
  // the transfer paused does not count).
  std::optional<std::chrono::milliseconds> idle;
};

enum class Proxy {
  // The environment's proxy variables apply, except to loopback and printer-network hosts.
  Environment,
  // Never a proxy.
  Direct,
};

struct Options {
  Limits limits;
  RedirectPolicy redirects;
  // Asks for gzip (unless the headers hold Accept-Encoding or Range) and decodes a gzip reply;
  // the head then loses Content-Encoding and Content-Length.
  bool gzip = false;
  // Trust anchors instead of the system's. Certificates and names are always verified.
  std::optional<std::filesystem::path> ca_file;
  Proxy proxy = Proxy::Environment;
  // More reply body than this fails the read (ErrorKind::TooLarge); a Content-Length above it
  // fails the first read.
  std::optional<std::uint64_t> body_limit;
  // Unread reply bytes beyond this pause the connection until the reader catches up.
  std::size_t unread_limit = 4 * 1024 * 1024;
  // Reply bytes gather in blocks of about this size, so a reader takes them without copying.
  std::size_t block_size = 1024 * 1024;
  // The size of the library's reads from the connection; 0 keeps its default.
  std::size_t receive_buffer = 0;
  // Cancelling it ends the request in whatever phase it is, reads included ("request cancelled").
  std::optional<base::CancelToken> cancel;
};

struct Request {
  std::string method = "GET";
  base::Url url;
  // Sent as given, in order. Framing headers are written by the engine and dropped here; nothing
  // else is added (no Accept, no User-Agent, no Content-Type).
  HeaderList headers;
  // Sent with a Content-Length (also when empty). A HEAD request sends no body.
  std::optional<std::string> body;
  // Instead of `body`: bytes taken from a source, with this length, or chunked when unknown.
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> source_length;
  Options options;
};

}  // namespace korvane::net
