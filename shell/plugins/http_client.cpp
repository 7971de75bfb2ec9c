/*
 * Runs HTTP requests on libcurl's multi interface and makes every curl call on one Asio strand.
 * `start` checks a request, builds an easy handle and a `Transfer`, and posts the transfer to the
 * strand to be added. Curl's socket and timer callbacks become descriptor waits and a steady
 * timer; each completion calls `curl_multi_socket_action` and then collects finished transfers.
 * Curl's header and write callbacks fill the `Transfer` under its mutex and wake its wait list.
 * `HttpExchange::head` and `read` may run elsewhere and wait on that same mutex and list. `read`
 * drains the buffer and posts a resume to the strand when curl was paused; `cancel` records a
 * failure and posts the removal.
 */
#include "shell/plugins/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/async.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::shell::plugins {

namespace {

// Compares byte by byte through `std::tolower` on unsigned char, so "Content-Type" equals
// "content-type"; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the client writes itself: a page value would break the message framing.
bool framing_header(std::string_view name) {
  // A caller's header whose name matches, in any case, is dropped by `start` without error, so a
  // value such as "Content-Length: 5" cannot disagree with what curl sends.
  static constexpr std::string_view kNames[] = {"host", "content-length", "transfer-encoding", "connection",
                                                "keep-alive", "upgrade", "te", "trailer", "expect"};
  for (auto n : kNames)
    if (iequals(name, n)) return true;
  return false;
}

// Accepts letters, digits and the listed symbols, the HTTP token set; `start` requires every
// character of a method and of a header name to pass, so "X Foo" or "Na:me" is refused.
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips only spaces and tabs at the front, but also CR and LF at the back, since curl hands each
// header line with its line ending: " text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// `curl_global_init` must run before the first handle and may not run in parallel, so `call_once`
// runs it once per process, on whichever client is created first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Scans in arrival order and returns the first match, so of two "Set-Cookie" lines only the first
// is returned; nullopt when the name is absent.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool is_loopback_host(const base::Url& url) {
  if (url.host_type == base::HostType::IPv4) return (url.ipv4 >> 24) == 127;
  if (url.host_type == base::HostType::IPv6) {
    // Only ::1 matches: the first seven pieces must be zero and the last one 1.
    for (int i = 0; i < 7; ++i)
      if (url.ipv6[i] != 0) return false;
    return url.ipv6[7] == 1;
  }
  if (url.host_type == base::HostType::Domain) {
    std::string_view h = url.host;
    // One trailing dot is dropped, so "localhost." matches. The size > 10 test demands a character
    // before ".localhost", so "a.localhost" matches and ".localhost" alone does not.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return h == "localhost" || (h.size() > 10 && h.substr(h.size() - 10) == ".localhost");
  }
  return false;
}

// Shared by the exchange, by the client's transfers map and by queued strand handlers. Curl's
// callbacks get a raw pointer to it, and the map keeps it alive while the handle is attached. It
// holds `client`, so the multi handle outlives every easy handle.
struct HttpExchange::Transfer {
  std::shared_ptr<HttpClient::Impl> client;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The count of unread bytes at which `on_write` pauses curl; `start` sets it to at least 1.
  std::size_t limit = 0;

  // The mutex is shared so the `WaitList` built in `start` can lock the same one. It guards the
  // fields below, which curl callbacks touch on the strand and `head`/`read` touch wherever they
  // run.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<base::WaitList> waiters;
  // Guarded by *mutex.
  HttpHead building;
  // Set once a final head (status >= 200) is complete; later header lines are taken as trailers
  // and ignored.
  std::optional<HttpHead> head;
  std::string buffer;
  // Set when `on_write` returns pause; `read` clears it and posts a resume once the buffer drops
  // below `limit`.
  bool paused = false;
  bool done = false;
  // The first failure stays: cancel, a failed add or curl's error never overwrite an earlier one.
  // `head` and `read` report it ahead of buffered data.
  std::optional<std::string> failure;

  // The easy handle is cleaned up before the header list, since the handle refers to the list
  // until then.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Owns the multi handle and the strand on which all curl calls are made. `sockets` maps each fd
// curl opened to its Asio descriptor; `transfers` maps each attached easy handle to its
// `Transfer`.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // `want` holds curl's latest `CURL_POLL` bits. `reading`/`writing` mark an outstanding wait of
  // that kind, so `arm` never stacks two. `open` goes false when curl closes the socket, so late
  // completions do nothing.
  struct Socket {
    explicit Socket(asio::strand<asio::any_io_executor>& s) : sd(s) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;
    bool reading = false, writing = false, open = true;
  };

  // The timer is bound to the strand, so its completion runs there like the socket waits. Curl
  // gets a raw `this` as callback data and calls back only from within this `Impl`'s own multi
  // calls.
  Impl(asio::any_io_executor ex, HttpClientSettings s)
      : executor(ex), strand(asio::make_strand(ex)), timer(strand), settings(std::move(s)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Impl() {
    // No transfer is attached any more (each holds us); this closes the cached connections.
    curl_multi_cleanup(multi);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  HttpClientSettings settings;
  CURLM* multi = nullptr;
  // Touched on the strand only.
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<HttpExchange::Transfer>> transfers;

  // Curl calls this to make each connection socket. Creating it here lets the fd be wrapped in a
  // `stream_descriptor` and entered in `sockets` before `on_socket` looks it up. `SOCK_CLOEXEC`
  // keeps it out of programs started by exec.
  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto s = std::make_shared<Socket>(self->strand);
    boost::system::error_code ec;
    s->sd.assign(fd, ec);
    // If Asio cannot take the fd, it is closed here and curl gets `CURL_SOCKET_BAD`, which fails
    // that connect.
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    s->fd = fd;
    self->sockets[fd] = s;
    return fd;
  }

  // Fds this client opened are closed through the descriptor, which cancels its waits. `open =
  // false` makes those cancelled handlers return before they reach curl. An fd not in the map is
  // closed directly.
  static int on_close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return ::close(fd);
    it->second->open = false;
    boost::system::error_code ec;
    it->second->sd.close(ec);  // ends pending waits
    self->sockets.erase(it);
    return 0;
  }

  // `CURL_POLL_REMOVE` turns into `want` 0 rather than a cancel. A wait that completes later is
  // then dropped in `ready`, because its bit is no longer wanted. Unknown fds are ignored.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return 0;
    it->second->want = what == CURL_POLL_REMOVE ? 0 : what;
    self->arm(it->second);
    return 0;
  }

  // A negative timeout means curl wants no timer, so only the cancel is done. Otherwise the
  // previous wait is replaced; it completes with an error and does nothing. The weak pointer keeps
  // a pending timer from holding `Impl` alive.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0) return 0;
    // Acting from inside this callback is not allowed; a zero wait runs it next.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto impl = weak.lock()) impl->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for what curl wants of the socket. Each new wait re-arms the edge-triggered
  // registration, so readiness that is already there is seen.
  void arm(const std::shared_ptr<Socket>& s) {
    // There is one outstanding wait per direction. When curl wants both IN and OUT, two waits run
    // at once, each reporting its own bit. `bind_executor` keeps the handlers on the strand, where
    // curl may be called.
    auto weak = weak_from_this();
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::descriptor_base::wait_read,
                       asio::bind_executor(strand, [weak, s](boost::system::error_code ec) {
                         s->reading = false;
                         if (ec || !s->open) return;
                         if (auto impl = weak.lock()) impl->ready(s, CURL_POLL_IN, CURL_CSELECT_IN);
                       }));
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::descriptor_base::wait_write,
                       asio::bind_executor(strand, [weak, s](boost::system::error_code ec) {
                         s->writing = false;
                         if (ec || !s->open) return;
                         if (auto impl = weak.lock()) impl->ready(s, CURL_POLL_OUT, CURL_CSELECT_OUT);
                       }));
    }
  }

  // Each wait completes once, so after curl acts the socket is armed again while it is open. A
  // reply arriving in three segments takes three read waits.
  void ready(const std::shared_ptr<Socket>& s, int poll_bit, int select_bit) {
    if (!(s->want & poll_bit)) return;  // curl lost interest meanwhile
    action(s->fd, select_bit);
    if (s->open) arm(s);
  }

  // Every action is followed by a harvest, so transfers curl finished during the call are
  // published at once instead of staying queued in the multi handle.
  void action(curl_socket_t fd, int bits) {
    int running = 0;
    curl_multi_socket_action(multi, fd, bits, &running);
    finish_done();
  }

  // Drains every queued message. A handle missing from `transfers` was already removed by `cancel`
  // and is skipped. The transfer leaves the map and the multi before its mutex is taken, so no
  // curl call is made under that lock.
  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      auto t = it->second;
      transfers.erase(it);
      curl_multi_remove_handle(multi, easy);
      std::unique_lock lock(*t->mutex);
      if (code == CURLE_OK) {
        t->done = true;
        // A transfer can succeed without `on_header` ever publishing a head, when no blank line
        // followed a final status line. It gets one from the collected headers and curl's response
        // code, so `head()` does not wait forever.
        if (!t->head) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          t->building.status = static_cast<std::uint16_t>(status);
          t->head = t->building;
        }
      } else if (!t->failure) {
        // `errbuf` holds curl's detailed message; an empty first byte means curl wrote none, so
        // the generic text for the code is used.
        t->failure = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
      }
      t->waiters->wake_all();
    }
  }

  // Runs on the strand after `start` has returned. If `cancel` ran first, `failure` is set and the
  // handle is never added. The lock is released before the map and multi are touched, since those
  // belong to the strand.
  void add(std::shared_ptr<HttpExchange::Transfer> t) {
    {
      std::unique_lock lock(*t->mutex);
      if (t->failure) return;  // cancelled before it started
    }
    transfers[t->easy] = t;
    // The map entry comes first so `finish_done` can find the transfer. If the add fails, the
    // entry is dropped and the waiters are woken with a failure.
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      transfers.erase(t->easy);
      std::unique_lock lock(*t->mutex);
      t->failure = "the request could not be started";
      t->waiters->wake_all();
    }
  }

  // Does nothing for a handle that is not attached, either not yet added or already harvested by
  // `finish_done`. Otherwise it detaches the handle, after which curl runs no more of its
  // callbacks.
  void remove(const std::shared_ptr<HttpExchange::Transfer>& t) {
    auto it = transfers.find(t->easy);
    if (it == transfers.end()) return;
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
  }

  // Only attached handles are unpaused; a transfer that finished or was cancelled meanwhile is
  // left alone. Curl then delivers again the bytes it kept back.
  void resume(const std::shared_ptr<HttpExchange::Transfer>& t) {
    if (transfers.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  // Each call carries one header line with its line ending. Every path returns the full length,
  // because any other value makes curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpExchange::Transfer*>(ud);
    std::string_view line(data, size * n);
    std::unique_lock lock(*t->mutex);
    if (t->head) return size * n;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim (1xx) reply may come before the final one.
      t->building = HttpHead{};
      // For "HTTP/1.1 404 Not Found\r\n" the space is at 8, `rest` is "404 Not Found\r\n", three
      // digits give 404, and the trimmed remainder is "Not Found". Without a space the status
      // stays 0.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        unsigned status = 0;
        std::size_t i = 0;
        while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
          status = status * 10 + (rest[i++] - '0');
        t->building.status = static_cast<std::uint16_t>(status);
        t->building.status_text = std::string(trim(rest.substr(i)));
      }
    } else if (trim(line).empty()) {
      // A blank line ends a head, but only a final one is published. "HTTP/1.1 100 Continue" plus
      // a blank line is kept unpublished, and the next status line starts a fresh head.
      if (t->building.status >= 200) {
        t->head = t->building;
        t->waiters->wake_all();
      }
    } else if ((line[0] == ' ' || line[0] == '\t') && !t->building.headers.empty()) {
      auto& last = t->building.headers.back().second;
      last += ' ';
      last.append(trim(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->building.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  // The limit is checked before appending, so the buffer can pass it by one chunk. With limit 10
  // and 8 bytes held, a 16-byte chunk gives 24, and the next chunk pauses. Readers are woken after
  // each append.
  static size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpExchange::Transfer*>(ud);
    std::unique_lock lock(*t->mutex);
    if (t->buffer.size() >= t->limit) {
      // curl keeps these bytes and offers them again after the resume.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer.append(data, size * n);
    t->waiters->wake_all();
    return size * n;
  }
};

// The constructor is private, so `create` is the only way in. `Impl` lives in a `shared_ptr`
// because every transfer and queued handler holds it too.
std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor ex, HttpClientSettings settings) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_shared<Impl>(ex, std::move(settings))));
}

HttpClient::~HttpClient() = default;

// Method, scheme and headers are checked before any easy handle exists. After that, `t`'s
// destructor frees the header list and the handle on every return path.
base::Result<std::unique_ptr<HttpExchange>> HttpClient::start(HttpRequest request) {
  if (request.url.scheme != "http" && request.url.scheme != "https")
    return base::err(fmt::format("unsupported URL scheme {}", request.url.scheme));
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), token_char))
    return base::err(fmt::format("invalid HTTP method {}", request.method));

  auto t = std::make_shared<HttpExchange::Transfer>();
  t->client = impl_;
  // Without the clamp, a limit of 0 would pause on the first chunk with nothing buffered, and
  // `read` would never resume it.
  t->limit = std::max<std::size_t>(impl_->settings.buffer_limit, 1);
  t->waiters = std::make_shared<base::WaitList>(impl_->executor, t->mutex);
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
      return base::err(fmt::format("invalid header name {}", name));
    // The three-character view includes NUL, so a value holding CR, LF or a zero byte is refused;
    // an empty value passes.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::err(fmt::format("invalid value for header {}", name));
    if (framing_header(name)) continue;
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form type guessed for a body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  // Added only when the caller named no Content-Type, so a caller's type is kept.
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

  CURL* e = t->easy = curl_easy_init();
  if (!e) return base::err("the HTTP client could not be created");
  // libcurl is handed the serialised URL, never the caller's text.
  std::string href = request.url.href();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Header lines of a proxy's CONNECT reply are not passed to `on_header`, so the first status
  // line it sees is the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The environment's proxy serves the internet; loopback traffic never leaves the machine.
  if (is_loopback_host(request.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (impl_->settings.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->settings.ca_file->c_str());
  if (request.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));

  // A GET without a body is a plain GET. HEAD asks for no body and ignores any body given. Any
  // other case, a GET with a body included, sends post fields and names the method in
  // `CUSTOMREQUEST`: PUT with "x" sends one byte under PUT, while DELETE with no body sends none.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST") {
      // The size is set before `COPYPOSTFIELDS`, so curl copies exactly `body.size()` bytes, zero
      // bytes included. The copy lets the request go away once `start` returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, impl_.get());

  // The add is posted because the multi handle is touched only on the strand. The exchange is
  // returned at once, and `head`/`read` wait until the transfer reports.
  asio::post(impl_->strand, [impl = impl_, t] { impl->add(t); });
  return std::make_unique<HttpExchange>(t);
}

// Also runs for finished exchanges; `cancel` then clears any unread body, and the posted `remove`
// finds no map entry.
HttpExchange::~HttpExchange() { cancel(); }

// May be called from any thread: state changes under the mutex, and the curl removal is posted to
// the strand. Clearing the buffer drops unread bytes, and `read` reports the failure, since it
// checks failure first.
void HttpExchange::cancel() {
  {
    std::unique_lock lock(*t_->mutex);
    if (!t_->failure) t_->failure = "request cancelled";
    t_->buffer.clear();
    t_->waiters->wake_all();
  }
  // The lambda holds `t`, so the transfer and its client live until the removal has run.
  asio::post(t_->client->strand, [t = t_] { t->client->remove(t); });
}

// Any change wakes every waiter, body bytes included, so each wake re-checks. A head that arrived
// before a failure is still returned.
asio::awaitable<base::Result<HttpHead>> HttpExchange::head() {
  std::unique_lock lock(*t_->mutex);
  for (;;) {
    if (t_->head) co_return *t_->head;
    if (t_->failure) co_return base::err(*t_->failure);
    co_await t_->waiters->wait(lock);
    // The wait comes back with the lock released, so it is taken again before the state is read.
    lock.lock();
  }
}

// With 10 bytes buffered and `max` 4, returns 4 bytes and leaves 6. An empty string means the end
// only when `done` is set and nothing is left.
asio::awaitable<base::Result<std::string>> HttpExchange::read(std::size_t max) {
  std::unique_lock lock(*t_->mutex);
  for (;;) {
    if (t_->failure) co_return base::err(*t_->failure);
    if (!t_->buffer.empty()) {
      std::size_t n = std::min(max, t_->buffer.size());
      std::string out = t_->buffer.substr(0, n);
      t_->buffer.erase(0, n);
      if (t_->paused && t_->buffer.size() < t_->limit) {
        t_->paused = false;
        // The resume is posted because `curl_easy_pause` must run on the strand alongside the
        // multi handle.
        asio::post(t_->client->strand, [t = t_] { t->client->resume(t); });
      }
      co_return out;
    }
    if (t_->done) co_return std::string();
    co_await t_->waiters->wait(lock);
    lock.lock();
  }
}

}  // namespace korvane::shell::plugins
