#include "printer_http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "printer_http/gzip.h"
#include "printer_http/http_text.h"
#include "printer_http/network_rule.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

namespace {
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

std::string request_url_text(const base::Url& url) {
  // The fragment never goes on the wire.
  base::Url copy = url;
  copy.fragment.reset();
  return copy.href();
}

// A URL as our own error texts show it: without user name and password.
std::string url_for_errors(const base::Url& url) {
  base::Url copy = url;
  copy.username.clear();
  copy.password.clear();
  return copy.href();
}

ClientError send_error(const base::Url& url, std::string cause) {
  return ClientError::with_cause(fmt::format("error sending request for url ({})", url_for_errors(url)), std::move(cause));
}

bool has_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

}  // namespace

class CurlMulti;

// One easy handle's life. Fields marked "strand" are touched only on the multi's strand; the
// rest is shared with readers under `mutex`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(Request r, std::weak_ptr<CurlMulti> m, asio::any_io_executor ex, const ClientSettings& settings)
      : request(std::move(r)),
        multi(std::move(m)),
        unread_limit(settings.unread_limit),
        block_size(settings.block_size),
        block_capacity(settings.block_size + settings.receive_buffer + 1),
        waiters(std::make_shared<base::WaitList>(ex, mutex)) {}

  Request request;
  std::weak_ptr<CurlMulti> multi;
  const std::size_t unread_limit;
  const std::size_t block_size;
  const std::size_t block_capacity;  // room for a whole block, a last write and a reader's end byte

  // strand
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeadParser parser;
  std::size_t body_offset = 0;
  bool recv_paused = false;
  bool send_paused = false;
  std::string body_failure;

  // shared
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<base::WaitList> waiters;
  bool head_ready = false;
  int status = 0;
  HeaderPairs headers;
  bool finished = false;
  bool failed = false;
  std::string error_text;
  std::deque<Bytes> pieces;  // blocks of the body; the last one still fills
  std::size_t buffered = 0;
  bool recv_blocked = false;
  bool resume_posted = false;
  bool abandoned = false;

  asio::awaitable<BodyPiece> next_raw();
  std::optional<BodyPiece> try_raw();

 private:
  BodyPiece take_locked();
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  CurlMulti(asio::any_io_executor ex, ClientSettings settings)
      : ex_(ex), strand_(asio::make_strand(ex)), timer_(strand_), settings_(std::move(settings)) {}
  ~CurlMulti();

  base::Status init();
  const ClientSettings& settings() const { return settings_; }
  asio::any_io_executor executor() const { return ex_; }

  // Any thread.
  void start(std::shared_ptr<Transfer> t);
  void abandon(std::shared_ptr<Transfer> t);
  void resume_recv(std::shared_ptr<Transfer> t);
  void resume_send(std::shared_ptr<Transfer> t);

 private:
  struct Sock {
    explicit Sock(const Strand& s) : d(s) {}
    asio::posix::stream_descriptor d;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    CURL* easy = nullptr;  // the transfer that last asked about this socket
    bool reading = false;
    bool writing = false;
    bool owned = true;  // opened by us through the open-socket callback
    bool closed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t fd);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_read(char* buffer, size_t size, size_t count, void* user);

  void do_start(const std::shared_ptr<Transfer>& t);
  base::Status configure(Transfer& t);
  void arm(int fd, const std::shared_ptr<Sock>& s);
  void on_ready(int fd, const std::shared_ptr<Sock>& s, int direction, error_code ec);
  void on_timeout();
  void check_done();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  void release_easy(Transfer& t);
  void apply_pause(Transfer& t);
  static void fail_now(Transfer& t, std::string text);

  asio::any_io_executor ex_;
  Strand strand_;
  asio::steady_timer timer_;
  ClientSettings settings_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::map<int, std::shared_ptr<Sock>> socks_;
  std::map<CURL*, std::shared_ptr<Transfer>> live_;
};

// ---- Transfer ----

BodyPiece Transfer::take_locked() {
  if (!pieces.empty()) {
    BodyPiece piece{BodyPiece::Kind::Data, std::move(pieces.front()), std::nullopt};
    pieces.pop_front();
    buffered -= piece.data.size();
    if (recv_blocked && !resume_posted && buffered <= unread_limit / 2) {
      if (auto m = multi.lock()) {
        resume_posted = true;
        m->resume_recv(shared_from_this());
      }
    }
    return piece;
  }
  if (failed) {
    return BodyPiece{BodyPiece::Kind::Error, {}, ClientError::with_cause("error reading the response body", error_text)};
  }
  return BodyPiece{};
}

asio::awaitable<BodyPiece> Transfer::next_raw() {
  auto keep = shared_from_this();
  std::unique_lock lock(*mutex);
  while (pieces.empty() && !finished) {
    co_await waiters->wait(lock);
    lock.lock();
  }
  co_return take_locked();
}

std::optional<BodyPiece> Transfer::try_raw() {
  std::unique_lock lock(*mutex);
  if (pieces.empty() && !finished) return std::nullopt;
  return take_locked();
}

// ---- CurlMulti ----

base::Status CurlMulti::init() {
  multi_ = curl_multi_init();
  if (!multi_) return base::err("the transfer pool could not be created");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return {};
}

CurlMulti::~CurlMulti() {
  closing_ = true;
  for (auto& [easy, t] : live_) {
    curl_multi_remove_handle(multi_, easy);
    release_easy(*t);
    fail_now(*t, "the HTTP client was shut down");
  }
  live_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, s] : socks_) {
    error_code ec;
    s->closed = true;
    if (s->owned) s->d.close(ec);
    else s->d.release();
  }
  socks_.clear();
}

void CurlMulti::start(std::shared_ptr<Transfer> t) {
  auto self = shared_from_this();
  asio::post(strand_, [self, t = std::move(t)] { self->do_start(t); });
}

void CurlMulti::abandon(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(*t->mutex);
    t->abandoned = true;
  }
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  asio::post(strand_, [weak, t = std::move(t)] {
    auto self = weak.lock();
    if (!self || !t->easy) return;
    self->live_.erase(t->easy);
    curl_multi_remove_handle(self->multi_, t->easy);
    self->release_easy(*t);
  });
}

void CurlMulti::resume_recv(std::shared_ptr<Transfer> t) {
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  asio::post(strand_, [weak, t = std::move(t)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(*t->mutex);
      t->resume_posted = false;
      if (t->buffered > t->unread_limit / 2) return;
      t->recv_blocked = false;
    }
    if (!t->easy || !t->recv_paused) return;
    t->recv_paused = false;
    self->apply_pause(*t);
  });
}

void CurlMulti::resume_send(std::shared_ptr<Transfer> t) {
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  asio::post(strand_, [weak, t = std::move(t)] {
    auto self = weak.lock();
    if (!self || !t->easy || !t->send_paused) return;
    t->send_paused = false;
    self->apply_pause(*t);
  });
}

void CurlMulti::apply_pause(Transfer& t) {
  int mask = (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0);
  curl_easy_pause(t.easy, mask);
}

void CurlMulti::fail_now(Transfer& t, std::string text) {
  std::lock_guard lock(*t.mutex);
  if (t.finished) return;
  t.finished = true;
  t.failed = true;
  t.error_text = std::move(text);
  t.waiters->wake_all();
}

void CurlMulti::do_start(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(*t->mutex);
    if (t->abandoned) return;
  }
  t->easy = curl_easy_init();
  if (!t->easy) {
    fail_now(*t, "a transfer could not be created");
    return;
  }
  if (auto st = configure(*t); !st.ok()) {
    release_easy(*t);
    fail_now(*t, st.error());
    return;
  }
  live_[t->easy] = t;
  CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
  if (mc != CURLM_OK) {
    live_.erase(t->easy);
    release_easy(*t);
    fail_now(*t, curl_multi_strerror(mc));
  }
}

base::Status CurlMulti::configure(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.request;
  const auto url = request_url_text(r.url);

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK) return base::err("the URL was refused");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Proxy variables of the environment would capture LAN and loopback traffic.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The URL was normalised by our parser already.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.receive_buffer));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlMulti::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlMulti::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Header lines. "Name;" sends an empty value ("Name:" would remove the header), and empty
  // "Accept:" / "Expect:" keep the library from adding its own.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next) t.header_list = next;
    return next != nullptr;
  };
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name) || !is_header_value(value)) return base::err(fmt::format("invalid header {}", name));
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return base::err("out of memory");
  }
  if (!has_header(r.headers, "user-agent")) add("user-agent: " + settings_.user_agent);
  if (!has_header(r.headers, "accept-encoding") && !has_header(r.headers, "range")) add("accept-encoding: gzip");
  if (!has_header(r.headers, "accept")) add("Accept:");
  add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  const bool streamed = r.source != nullptr;
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (streamed || !r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(streamed ? r.source_length : r.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlMulti::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return {};
}

void CurlMulti::release_easy(Transfer& t) {
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  if (t.request.source) {
    t.request.source->detach();
    t.request.source.reset();
  }
}

void CurlMulti::check_done() {
  CURLMsg* msg = nullptr;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = live_.find(easy);
    if (it == live_.end()) continue;
    auto t = it->second;
    live_.erase(it);
    finish(t, rc);
  }
}

void CurlMulti::finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  std::string text;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && !t->body_failure.empty()) text = t->body_failure;
    else if (t->errbuf[0] != '\0') text = t->errbuf;
    else text = curl_easy_strerror(rc);
  }
  curl_multi_remove_handle(multi_, t->easy);
  release_easy(*t);
  std::lock_guard lock(*t->mutex);
  t->finished = true;
  t->failed = rc != CURLE_OK;
  t->error_text = std::move(text);
  t->waiters->wake_all();
}

int CurlMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<CurlMulti*>(user);
  if (self->closing_) return 0;
  auto it = self->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->socks_.end()) {
      it->second->want = 0;
      if (!it->second->owned) {
        // A descriptor the library made itself (a resolver's pipe): it closes it too.
        it->second->closed = true;
        it->second->d.release();
        self->socks_.erase(it);
      }
    }
    return 0;
  }
  std::shared_ptr<Sock> s;
  if (it == self->socks_.end()) {
    s = std::make_shared<Sock>(self->strand_);
    error_code ec;
    s->d.assign(fd, ec);
    if (ec) return -1;
    s->owned = false;
    self->socks_[fd] = s;
  } else {
    s = it->second;
  }
  s->want = what;
  s->easy = easy;
  self->arm(fd, s);
  return 0;
}

void CurlMulti::arm(int fd, const std::shared_ptr<Sock>& s) {
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_read,
                    asio::bind_executor(strand_, [weak, s, fd](error_code ec) {
                      s->reading = false;
                      if (auto self = weak.lock()) self->on_ready(fd, s, CURL_POLL_IN, ec);
                    }));
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_write,
                    asio::bind_executor(strand_, [weak, s, fd](error_code ec) {
                      s->writing = false;
                      if (auto self = weak.lock()) self->on_ready(fd, s, CURL_POLL_OUT, ec);
                    }));
  }
}

void CurlMulti::on_ready(int fd, const std::shared_ptr<Sock>& s, int direction, error_code ec) {
  if (ec == asio::error::operation_aborted || s->closed || closing_) return;
  auto it = socks_.find(fd);
  if (it == socks_.end() || it->second != s || !(s->want & direction)) return;
  int flags = ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  int running = 0;
  // The library moves one buffer per call; while that makes progress the socket is most likely
  // still ready, so a few more calls here spare a round through the reactor for each buffer.
  for (int round = 0; round < 16; ++round) {
    CURL* easy = s->easy;
    const bool tracked = easy && live_.count(easy) != 0;
    curl_off_t before = 0, after = 0;
    const CURLINFO counter = direction == CURL_POLL_IN ? CURLINFO_SIZE_DOWNLOAD_T : CURLINFO_SIZE_UPLOAD_T;
    if (tracked) curl_easy_getinfo(easy, counter, &before);
    curl_multi_socket_action(multi_, fd, flags, &running);
    check_done();
    if (ec || !tracked || s->closed || !(s->want & direction) || s->easy != easy || live_.count(easy) == 0) break;
    curl_easy_getinfo(easy, counter, &after);
    if (after == before) break;
  }
  it = socks_.find(fd);
  if (it != socks_.end() && it->second == s && !s->closed) arm(fd, s);
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<CurlMulti*>(user);
  if (self->closing_) return 0;
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  std::weak_ptr<CurlMulti> weak = self->weak_from_this();
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(asio::bind_executor(self->strand_, [weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_timeout();
  }));
  return 0;
}

void CurlMulti::on_timeout() {
  if (closing_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  check_done();
}

curl_socket_t CurlMulti::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlMulti*>(user);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    // A stale entry of a descriptor the library closed on its own.
    it->second->closed = true;
    it->second->d.release();
    self->socks_.erase(it);
  }
  auto s = std::make_shared<Sock>(self->strand_);
  error_code ec;
  s->d.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  self->socks_[fd] = s;
  return fd;
}

int CurlMulti::on_close_socket(void* user, curl_socket_t fd) {
  auto* self = static_cast<CurlMulti*>(user);
  auto it = self->socks_.find(fd);
  if (it == self->socks_.end()) return ::close(fd);
  auto s = it->second;
  self->socks_.erase(it);
  s->closed = true;
  error_code ec;
  if (s->owned) s->d.close(ec);
  else {
    s->d.release();
    ::close(fd);
  }
  return 0;
}

size_t CurlMulti::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::lock_guard lock(*t->mutex);
  if (t->abandoned) return 0;
  if (t->buffered >= t->unread_limit) {
    t->recv_blocked = true;
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pieces.empty() || t->pieces.back().size() >= t->block_size) {
    t->pieces.emplace_back();
    t->pieces.back().reserve(t->block_capacity);
  }
  auto& block = t->pieces.back();
  block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  t->buffered += n;
  t->waiters->wake_all();
  return n;
}

size_t CurlMulti::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->parser.feed(std::string_view(data, n));
  std::lock_guard lock(*t->mutex);
  if (t->abandoned) return 0;
  if (t->parser.complete() && !t->head_ready) {
    t->head_ready = true;
    t->status = t->parser.status();
    t->headers = t->parser.take_headers();
    t->waiters->wake_all();
  }
  return n;
}

size_t CurlMulti::on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t capacity = size * count;
  {
    std::lock_guard lock(*t->mutex);
    if (t->abandoned) return CURL_READFUNC_ABORT;
  }
  if (auto& source = t->request.source) {
    std::weak_ptr<Transfer> weak_t = t->weak_from_this();
    std::weak_ptr<CurlMulti> weak_m = t->multi;
    auto wake = [weak_t, weak_m] {
      auto m = weak_m.lock();
      auto tt = weak_t.lock();
      if (m && tt) m->resume_send(std::move(tt));
    };
    auto r = source->read(buffer, capacity, std::move(wake));
    switch (r.kind) {
      case BodySource::Read::Kind::Data: return r.size;
      case BodySource::Read::Kind::End: return 0;
      case BodySource::Read::Kind::Pause: t->send_paused = true; return CURL_READFUNC_PAUSE;
      case BodySource::Read::Kind::Fail: t->body_failure = source->failure(); return CURL_READFUNC_ABORT;
    }
    return CURL_READFUNC_ABORT;
  }
  const size_t left = t->request.body.size() - t->body_offset;
  const size_t k = std::min(left, capacity);
  std::memcpy(buffer, t->request.body.data() + t->body_offset, k);
  t->body_offset += k;
  return k;
}

// ---- Response ----

namespace {

// Abandons a transfer unless it was handed on.
struct TransferHandle {
  std::shared_ptr<Transfer> t;
  TransferHandle() = default;
  explicit TransferHandle(std::shared_ptr<Transfer> x) : t(std::move(x)) {}
  TransferHandle(TransferHandle&& o) noexcept : t(std::move(o.t)) {}
  TransferHandle& operator=(TransferHandle&& o) noexcept {
    if (this != &o) {
      reset();
      t = std::move(o.t);
    }
    return *this;
  }
  ~TransferHandle() { reset(); }
  void reset() {
    if (auto x = std::move(t)) {
      if (auto m = x->multi.lock()) m->abandon(std::move(x));
    }
  }
};

}  // namespace

struct Response::Impl {
  ResponseHead head;
  TransferHandle transfer;
  std::unique_ptr<GzipDecoder> gzip;
};

Response::Response() = default;
Response::Response(ResponseHead head, std::shared_ptr<Transfer> transfer, bool gzip) : impl_(std::make_unique<Impl>()) {
  impl_->head = std::move(head);
  impl_->transfer = TransferHandle(std::move(transfer));
  if (gzip) impl_->gzip = std::make_unique<GzipDecoder>();
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const ResponseHead& Response::head() const { return impl_->head; }

namespace {

BodyPiece decode_error(std::string text) {
  return BodyPiece{BodyPiece::Kind::Error, {}, ClientError::with_cause("error decoding the response body", std::move(text))};
}

// One step of the gzip decoder over queued input; nothing when it produced no bytes.
std::optional<BodyPiece> gzip_step(GzipDecoder& gz) {
  auto out = gz.step();
  if (!out.ok()) return decode_error(out.error());
  if (out->empty()) return std::nullopt;
  return BodyPiece{BodyPiece::Kind::Data, Bytes(out->begin(), out->end()), std::nullopt};
}

// What a raw piece means once gzip is taken into account; nothing when more input is needed.
std::optional<BodyPiece> through_gzip(GzipDecoder& gz, BodyPiece raw) {
  switch (raw.kind) {
    case BodyPiece::Kind::Data: gz.push(std::string(raw.data.begin(), raw.data.end())); return std::nullopt;
    case BodyPiece::Kind::End:
      if (auto st = gz.finish(); !st.ok()) return decode_error(st.error());
      return raw;
    case BodyPiece::Kind::Error: return raw;
  }
  return raw;
}

}  // namespace

asio::awaitable<BodyPiece> Response::next() {
  auto& s = *impl_;
  for (;;) {
    if (s.gzip && s.gzip->has_input()) {
      if (auto piece = gzip_step(*s.gzip)) co_return std::move(*piece);
      continue;
    }
    auto raw = co_await s.transfer.t->next_raw();
    if (!s.gzip) co_return raw;
    if (auto piece = through_gzip(*s.gzip, std::move(raw))) co_return std::move(*piece);
  }
}

std::optional<BodyPiece> Response::try_next() {
  auto& s = *impl_;
  for (;;) {
    if (s.gzip && s.gzip->has_input()) {
      if (auto piece = gzip_step(*s.gzip)) return piece;
      continue;
    }
    auto raw = s.transfer.t->try_raw();
    if (!raw) return std::nullopt;
    if (!s.gzip) return raw;
    if (auto piece = through_gzip(*s.gzip, std::move(*raw))) return piece;
  }
}

asio::awaitable<BodyPiece> Response::read_all(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto piece = co_await next();
    if (piece.kind == BodyPiece::Kind::Error) co_return piece;
    if (piece.kind == BodyPiece::Kind::End) break;
    all.insert(all.end(), piece.data.begin(), piece.data.end());
    if (all.size() >= limit) {
      all.resize(limit);
      break;
    }
  }
  co_return BodyPiece{BodyPiece::Kind::Data, std::move(all), std::nullopt};
}

// ---- the client ----

namespace {

bool is_gzip(const ResponseHead& head) {
  auto encoding = head.header("content-encoding");
  if (!encoding) return false;
  std::string_view v = *encoding;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return iequals(v, "gzip");
}

// The request of the next hop, as browsers re-issue it.
void rewrite_for_redirect(Request& r, int status, const base::Url& next) {
  const bool to_get = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
  if (to_get) {
    r.method = "GET";
    r.body.clear();
    r.source.reset();
    r.source_length = 0;
    for (const char* name : {"content-length", "content-type", "content-encoding", "content-language", "content-location"}) {
      std::erase_if(r.headers, [&](const auto& h) { return iequals(h.first, name); });
    }
  }
  // Credentials stay with the host and port they were meant for.
  if (next.host != r.url.host || next.port_or_default() != r.url.port_or_default()) {
    for (const char* name : {"authorization", "cookie", "x-api-key"}) {
      std::erase_if(r.headers, [&](const auto& h) { return iequals(h.first, name); });
    }
  }
  r.url = next;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::shared_ptr<CurlMulti> multi) : multi_(std::move(multi)) {}
  asio::awaitable<SendResult> send(Request request) override;

 private:
  std::shared_ptr<CurlMulti> multi_;
};

asio::awaitable<SendResult> CurlClient::send(Request request) {
  std::size_t chain = 1;
  for (;;) {
    ResponseHead head;
    head.url = request.url;
    // A request that follows no redirect is sent once, so its body moves into the transfer.
    const bool follow = request.follow_redirects;
    auto t = follow
                 ? std::make_shared<Transfer>(request, multi_, multi_->executor(), multi_->settings())
                 : std::make_shared<Transfer>(std::move(request), multi_, multi_->executor(), multi_->settings());
    TransferHandle handle(t);
    multi_->start(t);
    {
      std::unique_lock lock(*t->mutex);
      while (!t->head_ready && !t->finished) {
        co_await t->waiters->wait(lock);
        lock.lock();
      }
      if (!t->head_ready) {
        auto text = t->failed ? t->error_text : std::string("the connection closed before a reply head");
        co_return SendResult{std::nullopt, send_error(head.url, std::move(text))};
      }
      head.status = t->status;
      head.headers = t->headers;
    }
    if (follow) {
      if (auto next = redirect_location(head)) {
        auto failure = [&](std::string cause) {
          return SendResult{std::nullopt,
                            ClientError::with_cause(fmt::format("error following redirect for url ({})", url_for_errors(head.url)),
                                                    std::move(cause))};
        };
        if (chain >= multi_->settings().max_chain) co_return failure("too many redirects");
        if (auto st = check_printer_network(*next); !st.ok()) co_return failure(st.error());
        ++chain;
        rewrite_for_redirect(request, head.status, *next);
        continue;
      }
    }
    const bool gzip = is_gzip(head);
    if (gzip) {
      head.remove("content-encoding");
      head.remove("content-length");
    }
    auto transfer = std::move(handle.t);
    co_return SendResult{Response(std::move(head), std::move(transfer), gzip), {}};
  }
}

}  // namespace

base::Result<std::shared_ptr<HttpClient>> HttpClient::build(asio::any_io_executor ex, ClientSettings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::err(fmt::format("HTTP client error: {}", curl_easy_strerror(global)));
  auto multi = std::make_shared<CurlMulti>(ex, std::move(settings));
  if (auto st = multi->init(); !st.ok()) return base::err(fmt::format("HTTP client error: {}", st.error()));
  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(std::move(multi)));
}

}  // namespace korvane::hub::printer_http
