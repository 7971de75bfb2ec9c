/*
 * Serves offered byte buffers over HTTP/1.1 on a loopback port, each one fetched at most once.
 * bind starts a thread running its own GLib main context. That thread listens, reports the chosen
 * port through a promise, and then reads request heads per connection. answer decides each
 * response from the head alone, using the secret, page origin and host read under the mutex. offer
 * can be called from any thread: it stores a body under a fresh token with a timeout source on the
 * listener's context, and either a successful GET or that timer removes the entry again.
 */
#include "shell/gtk/reply_listener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cctype>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "shell/gtk/ipc.h"
#include "shell/gtk/start_script.h"

namespace korvane::shell::gtk {

namespace {

constexpr std::string_view kReplyPath = "/reply/";
// Once the buffer holds more than this with no blank line yet, the connection gets a 431 and is
// closed.
constexpr std::size_t kMaxHead = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A request head; absent when it is not one.
struct RequestHead {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // Host, Origin and the key header are read only through this, so a request naming any of them
  // twice is treated as lacking it and refused.
  const std::string* one(const std::string& name) const {
    auto [from, to] = headers.equal_range(name);
    if (from == to || std::next(from) != to) return nullptr;  // absent or given twice
    return &from->second;
  }
  // Whether a body follows the head; this listener never reads one.
  bool announces_body() const {
    auto length = headers.find("content-length");
    // Any Transfer-Encoding, or a Content-Length whose text is not exactly "0", counts as
    // announcing a body.
    return headers.count("transfer-encoding") > 0 || (length != headers.end() && length->second != "0");
  }
  bool wants_close() const {
    auto c = headers.find("connection");
    // A substring match on the lower-cased value, so "Close" and "keep-alive, close" both end the
    // connection.
    return c != headers.end() && lower(c->second).find("close") != std::string::npos;
  }
};

// Expects the head up to its last header's CRLF, without the blank line. For example, "GET
// /reply/ab HTTP/1.1" splits at its first two spaces into method "GET" and target "/reply/ab". A
// header line with no colon, or with an empty name, rejects the whole head.
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Fewer than two spaces in the request line, or a version not starting with "HTTP/1.", means
  // this is not a request head.
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Stops once nothing follows the last CRLF, or at an empty line.
  while (eol != std::string_view::npos && eol + 2 < text.size()) {
    auto start = eol + 2;
    eol = text.find("\r\n", start);
    line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.headers.emplace(lower(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  return h;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
  }
  // Statuses not listed get a generic reason phrase.
  return "Error";
}

}  // namespace

struct ReplyListener::Impl {
  ReplyListenerSettings settings;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::string host;  // the Host a call must name, "127.0.0.1:<port>"; set once by bind()

  // Guards secret, page_origin, host and entries, which offer, serve, pending and the listener
  // thread all touch.
  mutable std::mutex mutex;
  std::string secret;
  std::string page_origin;
  // Bytes to send and whatever keeps them alive.
  struct Body {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
  };
  struct Entry {
    Body body;
    GSource* timer = nullptr;  // our reference; dropping the entry destroys it
  };
  // Keyed by the token that forms the last part of the reply URL.
  std::map<std::string, Entry> entries;

  // Owned by its timer source and deleted by that source's destroy notify, so the callback can
  // still find its entry by token.
  struct Expiry {
    Impl* impl;
    std::string token;
  };

  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Body body;
    bool close = false;
  };

  // One connection from the page, on the listener's thread: request heads are read one after
  // another (keep-alive); a request that announces a body is answered and the connection closed
  // without reading it.
  struct Connection {
    Connection(Impl* i, GSocketConnection* s) : impl(i), socket(s) {}
    Impl* impl;
    GSocketConnection* socket;
    // Cancelled at shutdown so that pending reads and writes complete and the connection finishes
    // itself.
    GCancellable* cancel = g_cancellable_new();
    std::string buffer;
    // The target of one async read; its bytes are appended to buffer when the read completes.
    char chunk[8192]{};
    std::string head_out;
    Body body_out;
    GOutputVector parts[2]{};  // the write may change them until it completes
    bool close_after = false;
  };
  // Touched only on the listener's thread; run waits for it to empty before returning.
  std::set<Connection*> connections;

  // ---- on the listener's thread ----

  void run(std::promise<base::Result<std::uint16_t>>& bound) {
    // Makes the async socket operations below deliver their callbacks to this thread's loop rather
    // than the global default context.
    g_main_context_push_thread_default(context);
    GSocketService* service = g_socket_service_new();
    // Port 0 lets the system choose; the effective address reports the real port.
    GSocketAddress* wanted = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    GSocketAddress* effective = nullptr;
    GError* error = nullptr;
    bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), wanted, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
    g_object_unref(wanted);
    if (!listening) {
      bound.set_value(base::err(fmt::format("the reply listener cannot listen on 127.0.0.1: {}",
                                            error ? error->message : "unknown failure")));
      if (error) g_error_free(error);
    } else {
      // Fulfilling the promise unblocks bind, which waits on the matching future.
      bound.set_value(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective)));
      g_object_unref(effective);
      g_signal_connect(service, "incoming", G_CALLBACK(&Impl::on_incoming), this);
      g_socket_service_start(service);
      g_main_loop_run(loop);
      g_socket_service_stop(service);
      // Let every connection see its cancellation and end.
      for (auto* c : std::set<Connection*>(connections)) g_cancellable_cancel(c->cancel);
      while (!connections.empty()) g_main_context_iteration(context, TRUE);
    }
    // Reached on a listen failure too, so the service is released either way.
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
    {
      std::lock_guard lock(mutex);
      // Destroying each remaining timer means no expiry callback runs after the loop has stopped.
      for (auto& [token, entry] : entries) drop_timer(entry);
      entries.clear();
    }
    g_main_context_pop_thread_default(context);
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The connection keeps its own socket reference, released in finish.
    auto* c = new Connection(self, G_SOCKET_CONNECTION(g_object_ref(socket)));
    self->connections.insert(c);
    next(c);
    // TRUE tells the service that this handler took the connection.
    return TRUE;
  }

  // The only place a Connection ends: it closes the stream, drops both references and frees the
  // object.
  static void finish(Connection* c) {
    g_io_stream_close(G_IO_STREAM(c->socket), nullptr, nullptr);
    g_object_unref(c->socket);
    g_object_unref(c->cancel);
    c->impl->connections.erase(c);
    delete c;
  }

  // Answers one complete head from the buffer if there is one, and otherwise reads more. It is
  // called on connect, after each read and after each keep-alive response, so requests already
  // buffered are answered before any further read.
  static void next(Connection* c) {
    auto end = c->buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto head = parse_head(std::string_view(c->buffer).substr(0, end + 2));
      // Removes the head and its blank line; any bytes after them stay for the next request.
      c->buffer.erase(0, end + 4);
      // An unparsable head gets a 400 and ends the connection.
      Response r = head ? c->impl->answer(*head) : Response{400, {}, {}, true};
      // An unread body would be taken for the next head, so a request announcing one ends the
      // connection after its answer.
      if (head && (head->announces_body() || head->wants_close())) r.close = true;
      return send(c, std::move(r));
    }
    if (c->buffer.size() > kMaxHead) return send(c, Response{431, {}, {}, true});
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(c->socket));
    g_input_stream_read_async(in, c->chunk, sizeof c->chunk, G_PRIORITY_DEFAULT, c->cancel, &Impl::on_read, c);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    // Zero means end of stream; a negative value is an error or cancellation. Both end the
    // connection.
    if (n <= 0) return finish(c);
    c->buffer.append(c->chunk, static_cast<std::size_t>(n));
    next(c);
  }

  static void send(Connection* c, Response r) {
    std::size_t length = r.body.bytes.size();
    // Content-Length is always sent, 0 for refusals, so the client knows where each answer on a
    // kept-alive connection ends.
    c->head_out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", r.status, reason(r.status), length);
    for (const auto& [name, value] : r.headers) c->head_out += fmt::format("{}: {}\r\n", name, value);
    if (r.close) c->head_out += "Connection: close\r\n";
    c->head_out += "\r\n";
    c->body_out = std::move(r.body);
    c->close_after = r.close;
    c->parts[0] = {c->head_out.data(), c->head_out.size()};
    c->parts[1] = {c->body_out.bytes.data(), length};
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket));
    // With an empty body only the head part is written.
    g_output_stream_writev_all_async(out, c->parts, length ? 2 : 1, G_PRIORITY_DEFAULT, c->cancel, &Impl::on_sent, c);
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    bool ok = g_output_stream_writev_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
    // Releases the body and its owner as soon as the write is done, for example letting a reply
    // file go.
    c->body_out = {};
    if (!ok || c->close_after) return finish(c);
    next(c);
  }

  // Everything is decided from the head.
  Response answer(const RequestHead& head) {
    // Copied under the lock so the checks below run without holding it.
    std::string key, origin_wanted, own_host;
    {
      std::lock_guard lock(mutex);
      key = secret;
      origin_wanted = page_origin;
      own_host = host;
    }
    // Another name for our address (a rebinding attack) or another page: refused before anything.
    const std::string* host_given = head.one("host");
    const std::string* origin = head.one("origin");
    // An empty page_origin means serve has not been called, so every request is refused. These
    // early refusals carry no CORS header.
    if (origin_wanted.empty() || !host_given || *host_given != own_host || !origin || *origin != origin_wanted)
      return Response{403, {}, {}, false};
    Response r;
    // Every response from here on carries these, including the 403 for a wrong key.
    r.headers = {{"Access-Control-Allow-Origin", origin_wanted}, {"Vary", "Origin"}};
    auto status = [&](int code) {
      r.status = code;
      // Moves r out, so each use of this lambda must be the return of answer.
      return std::move(r);
    };
    if (head.method == "OPTIONS") {
      // The preflight of the key header carries no key.
      r.headers.insert(r.headers.end(), {{"Access-Control-Allow-Methods", "GET"},
                                         {"Access-Control-Allow-Headers", std::string(kKeyHeader)},
                                         {"Access-Control-Max-Age", "600"}});
      return status(204);
    }
    if (head.method != "GET") return status(405);
    // Header names are stored lower-cased, so the key header is looked up the same way.
    const std::string* given = head.one(lower(kKeyHeader));
    if (!given || !key_matches(*given, key)) return status(403);
    // Checked after the key, so a keyless request announcing a body still gets 403; next closes
    // the connection in both cases.
    if (head.announces_body()) return status(400);
    std::string_view target = head.target;
    if (target.substr(0, kReplyPath.size()) != kReplyPath) return status(404);
    auto body = claim(target.substr(kReplyPath.size()));
    // An unknown, already fetched or expired token gets 404.
    if (!body) return status(404);
    r.body = std::move(*body);
    r.headers.insert(r.headers.end(), {{"Content-Type", "application/octet-stream"},
                                       {"Cache-Control", "no-store"},
                                       {"Access-Control-Expose-Headers", "Content-Length"}});
    return status(200);
  }

  // Destroy detaches the source from the context, and unref drops the reference the entry held.
  static void drop_timer(Entry& entry) {
    if (!entry.timer) return;
    g_source_destroy(entry.timer);
    g_source_unref(entry.timer);
    entry.timer = nullptr;
  }

  // Taking the body removes the entry, so a second GET of the same token gets 404.
  std::optional<Body> claim(std::string_view token) {
    std::lock_guard lock(mutex);
    auto it = entries.find(std::string(token));
    if (it == entries.end()) return std::nullopt;
    auto body = std::move(it->second.body);
    drop_timer(it->second);
    entries.erase(it);
    return body;
  }

  static gboolean on_expired(gpointer data) {
    auto* expiry = static_cast<Expiry*>(data);
    Impl* self = expiry->impl;
    std::lock_guard lock(self->mutex);
    auto it = self->entries.find(expiry->token);
    if (it != self->entries.end()) {
      // Only the entry's reference is dropped here; returning G_SOURCE_REMOVE detaches the source.
      g_source_unref(it->second.timer);  // the context drops its own reference on return
      self->entries.erase(it);
    }
    return G_SOURCE_REMOVE;
  }
};

ReplyListener::ReplyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplyListener::~ReplyListener() {
  // Through the loop itself: a quit before the loop runs would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // The thread ends once the loop has quit and every connection has finished.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

base::Result<std::shared_ptr<ReplyListener>> ReplyListener::bind(ReplyListenerSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Shared with the thread so the promise stays alive for as long as either side still holds it.
  auto bound = std::make_shared<std::promise<base::Result<std::uint16_t>>>();
  auto port = bound->get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, bound] { raw->run(*bound); });
  // Built before the port is known: on a failed bind, run has already returned, and dropping this
  // listener joins the thread and frees the loop and context.
  std::shared_ptr<ReplyListener> listener(new ReplyListener(std::move(impl)));
  auto chosen = port.get();
  if (!chosen.ok()) return std::move(chosen).take_error();
  std::lock_guard lock(listener->impl_->mutex);
  // Written under the mutex because the listener thread reads host in answer.
  listener->impl_->host = fmt::format("127.0.0.1:{}", *chosen);
  return listener;
}

std::string ReplyListener::origin() const { return "http://" + impl_->host; }

void ReplyListener::serve(std::string secret, std::string page_origin) {
  std::lock_guard lock(impl_->mutex);
  impl_->secret = std::move(secret);
  impl_->page_origin = std::move(page_origin);
}

std::string ReplyListener::offer(std::vector<std::uint8_t> bytes) {
  // The vector moves into shared ownership, so the span into it stays valid while the entry or a
  // send in progress holds it.
  auto kept = std::make_shared<const Bytes>(std::move(bytes));
  std::span<const std::uint8_t> view(*kept);
  return offer(view, std::move(kept));
}

std::string ReplyListener::offer(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  // The token only names the reply; the key still has to come with the call.
  std::string token = new_channel_secret();
  std::lock_guard lock(impl_->mutex);
  auto& entry = impl_->entries[token];
  entry.body = Impl::Body{bytes, std::move(owner)};
  // Fires once on the listener's context after keep_unclaimed, 60000 ms by default.
  entry.timer = g_timeout_source_new(static_cast<guint>(impl_->settings.keep_unclaimed.count()));
  g_source_set_callback(
      entry.timer, &Impl::on_expired, new Impl::Expiry{impl_.get(), token},
      [](gpointer p) { delete static_cast<Impl::Expiry*>(p); });
  g_source_attach(entry.timer, impl_->context);
  return fmt::format("{}{}{}", origin(), kReplyPath, token);
}

std::size_t ReplyListener::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace korvane::shell::gtk
