// One easy handle: its options, the header lines it sends, and the callbacks that move the body
// bytes both ways. The readers' side of a transfer's buffered body is here too.
#include <cstring>

#include <fmt/format.h>

#include "net/proxy.h"
#include "net/transfer.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::net::detail {

namespace {

std::optional<std::string> framing_error(const std::string& method, const HeadParser& head) {
  if (!reply_has_body(method, head.status()) || has_header(head.headers(), "transfer-encoding")) return std::nullopt;
  auto length = declared_length(head.headers());
  if (length.ok()) return std::nullopt;
  return length.error();
}

std::string wire_url(const base::Url& url) {
  // The fragment never goes on the wire.
  base::Url copy = url;
  copy.fragment.reset();
  return copy.href();
}

}  // namespace

// ---- readers ----

Piece Transfer::take_locked() {
  if (!pieces.empty()) {
    Piece piece{Piece::Kind::Data, std::move(pieces.front()), std::nullopt};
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
  if (error) return Piece{Piece::Kind::Error, {}, error};
  return Piece{};
}

asio::awaitable<Piece> Transfer::next_raw() {
  auto keep = shared_from_this();
  std::unique_lock lock(*mutex);
  while (pieces.empty() && !finished) {
    co_await waiters->wait(lock);
    lock.lock();
  }
  co_return take_locked();
}

void Transfer::recycle(Bytes used) {
  // As many as the unread limit can hold, so no more memory than the fullest queue took.
  const std::size_t most = unread_limit / block_size + 2;
  if (used.capacity() < block_capacity) return;
  used.clear();
  std::lock_guard lock(*mutex);
  if (spare.size() < most && !finished) spare.push_back(std::move(used));
}

std::optional<Piece> Transfer::try_raw() {
  std::unique_lock lock(*mutex);
  if (pieces.empty() && !finished) return std::nullopt;
  return take_locked();
}

// ---- the easy handle ----

base::Status Multi::configure(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.request;
  const Options& o = r.options;
  const auto url = wire_url(r.url);

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // It would print request headers, Authorization among them.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK) return base::err("the URL was refused");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  // The URL was normalised by our parser already.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle.count()));
  if (o.limits.connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(o.limits.connect->count(), 1)));
  if (o.receive_buffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
  if (o.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // The environment's proxy serves the internet; loopback and the printer network never go
  // through it. An empty proxy switches the environment's off.
  if (!uses_environment_proxy(o.proxy, r.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Multi::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Multi::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Header lines. "Name;" sends an empty value ("Name:" would remove the header), and empty
  // "Accept:" / "Expect:" keep the library from adding its own.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next) t.header_list = next;
    return next != nullptr;
  };
  for (const auto& [name, value] : r.headers) {
    if (is_framing_header(name)) continue;
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return base::err("out of memory");
  }
  if (o.gzip && !has_header(r.headers, "accept-encoding") && !has_header(r.headers, "range"))
    add("Accept-Encoding: gzip");
  if (!has_header(r.headers, "accept")) add("Accept:");
  if (!add("Expect:")) return base::err("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  const bool has_body = t.body || r.source;
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // Sized bodies carry a Content-Length; a source of unknown length goes chunked.
    std::optional<std::uint64_t> size = t.body ? std::optional<std::uint64_t>(t.body->size()) : r.source_length;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Multi::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Multi::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return {};
}

size_t Multi::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::lock_guard lock(*t->mutex);
  if (t->abandoned) return 0;
  if (t->buffered >= t->unread_limit) {
    // The library keeps these bytes and offers them again after the resume.
    t->recv_blocked = true;
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->last_activity = std::chrono::steady_clock::now();
  if (t->pieces.empty() || t->pieces.back().size() >= t->block_size) {
    if (!t->spare.empty()) {
      t->pieces.push_back(std::move(t->spare.back()));
      t->spare.pop_back();
    } else {
      t->pieces.emplace_back();
      t->pieces.back().reserve(t->block_capacity);
    }
  }
  auto& block = t->pieces.back();
  block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  t->buffered += n;
  t->waiters->wake_all();
  return n;
}

size_t Multi::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  t->parser.feed(std::string_view(data, n));
  std::lock_guard lock(*t->mutex);
  if (t->abandoned) return 0;
  if (t->parser.complete() && !t->head_ready) {
    // A body whose length cannot be told is no reply: the transfer fails, and its connection,
    // whose next bytes nobody can place, is closed rather than pooled.
    if (auto framing = framing_error(t->request.method, t->parser); framing) {
      t->local_failure = Error{ErrorKind::Transport, std::move(*framing), t->request.url};
      return 0;
    }
    t->head_ready = true;
    t->status = t->parser.status();
    t->reason = t->parser.reason();
    t->headers = t->parser.take_headers();
    t->waiters->wake_all();
  }
  return n;
}

size_t Multi::on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t capacity = size * count;
  {
    std::lock_guard lock(*t->mutex);
    if (t->abandoned) return CURL_READFUNC_ABORT;
  }
  t->last_activity = std::chrono::steady_clock::now();
  auto fail = [&](std::string text) {
    t->local_failure = Error{ErrorKind::Body, std::move(text), t->request.url};
    return CURL_READFUNC_ABORT;
  };
  auto& source = t->request.source;
  if (!source) {
    const size_t k = std::min(t->body->size() - t->body_offset, capacity);
    std::memcpy(buffer, t->body->data() + t->body_offset, k);
    t->body_offset += k;
    return k;
  }
  auto wake = [weak_t = t->weak_from_this(), weak_m = t->multi] {
    auto m = weak_m.lock();
    auto tt = weak_t.lock();
    if (m && tt) m->resume_send(std::move(tt));
  };
  const auto& declared = t->request.source_length;
  // Zero bytes would end the body; a source that answers Data with none is asked again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto r = source->read(buffer, capacity, wake);
    switch (r.kind) {
      case BodySource::Read::Kind::Data:
        if (r.size == 0) continue;
        if (declared && t->source_sent + r.size > *declared)
          return fail(fmt::format("the request body is longer than the declared {} bytes", *declared));
        t->source_sent += r.size;
        return r.size;
      case BodySource::Read::Kind::End:
        if (declared && t->source_sent != *declared)
          return fail(fmt::format("the request body ended after {} of the declared {} bytes", t->source_sent, *declared));
        return 0;
      case BodySource::Read::Kind::Pause: t->send_paused = true; return CURL_READFUNC_PAUSE;
      case BodySource::Read::Kind::Fail: return fail(source->failure());
    }
  }
  return fail("the request body source gave no bytes");
}

int Multi::on_seek(void* user, curl_off_t offset, int origin) {
  // Bytes can be sent again (a reused connection that turned out closed); a source cannot.
  auto* t = static_cast<Transfer*>(user);
  if (t->request.source || !t->body || origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->body->size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->body_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace korvane::net::detail
