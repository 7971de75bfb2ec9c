// The engine's front: checks a request, runs the redirect loop over transfers, and hands the
// final reply over as a Response that reads (and, when asked, decodes) the body.
#include "net/client.h"

#include <fmt/format.h>

#include "net/gzip.h"
#include "net/redirect.h"
#include "net/transfer.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::net {

using detail::Multi;
using detail::Transfer;
using detail::TransferHandle;

namespace {

// The same text is used whether the cancel is seen before a hop starts or arrives through
// CancelLink.
constexpr const char* kCancelled = "request cancelled";

// The empty method is refused before is_token is called. Then each header is checked in order, and
// the first bad one names the error.
base::Status check_request(const Request& r) {
  if (r.method.empty() || !is_token(r.method)) return base::err(fmt::format("invalid HTTP method {}", r.method));
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return base::err(fmt::format("invalid header name {}", name));
    if (!is_header_value(value)) return base::err(fmt::format("invalid value for header {}", name));
  }
  if (r.body && r.source) return base::err("a request has a body or a body source, not both");
  return {};
}

// Spaces and tabs around the value are trimmed and case is ignored, so " GZip\t" matches but
// "gzip, br" does not.
bool is_gzip(const Head& head) {
  auto encoding = head.header("content-encoding");
  if (!encoding) return false;
  std::string_view v = *encoding;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return iequals(v, "gzip");
}

// Points a request's cancel token at whichever transfer currently carries the request.
struct CancelLink {
  explicit CancelLink(std::weak_ptr<Multi> m) : multi(std::move(m)) {}
  // Held weakly, so a pending link does not keep the Multi alive; fire does nothing once it is
  // gone.
  std::weak_ptr<Multi> multi;
  std::mutex mutex;
  std::weak_ptr<Transfer> current;
  bool cancelled = false;

  // A cancel that came before this transfer existed cancels it at once. fire runs after the lock
  // is released because it takes the same non-recursive mutex.
  void set(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mutex);
      current = t;
      if (!cancelled) return;
    }
    fire();
  }
  // The flag stays set, so each later set() cancels its new transfer too. Cancel is called outside
  // the lock, and only while both the transfer and the Multi are still alive.
  void fire() {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      t = current.lock();
    }
    auto m = multi.lock();
    if (t && m) m->cancel(t, Error{ErrorKind::Cancelled, kCancelled, t->request.url});
  }
  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

}  // namespace

// ---- Response ----

struct Response::Impl {
  Head head;
  std::vector<SetCookie> cookies;
  TransferHandle transfer;
  std::shared_ptr<CancelLink> link;  // keeps the cancel token working while the body is read
  std::unique_ptr<GzipDecoder> gzip;
  // When empty, there is no limit; the limit counts bytes as the reader gets them, which are
  // decoded bytes under gzip.
  std::optional<std::uint64_t> limit;
  std::uint64_t delivered = 0;
  std::optional<Error> failed;  // once set, every later read answers it

  // Drops the transfer handle; failed stays set, so every later next() or try_next() repeats this
  // error.
  Piece fail(Error e) {
    failed = std::move(e);
    transfer.reset();
    return Piece{Piece::Kind::Error, {}, failed};
  }
  // Counts what the reader gets against the body limit.
  Piece count(Piece piece) {
    if (piece.kind == Piece::Kind::Data && limit) {
      if (delivered + piece.data.size() > *limit)
        return fail(Error{ErrorKind::TooLarge, fmt::format("the reply body is larger than {} bytes", *limit), head.url});
      delivered += piece.data.size();
    }
    if (piece.kind == Piece::Kind::Error) failed = piece.error;
    return piece;
  }
  Piece decode_error(std::string text) { return fail(Error{ErrorKind::Decode, std::move(text), head.url}); }
  // One step of the decoder over queued input; nothing when it produced no bytes.
  std::optional<Piece> gzip_step() {
    auto out = gzip->step();
    if (!out.ok()) return decode_error(out.error());
    if (out->empty()) return std::nullopt;
    return Piece{Piece::Kind::Data, std::move(*out), std::nullopt};
  }
  // What a raw piece means once gzip is taken into account; nothing when more input is needed.
  std::optional<Piece> through_gzip(Piece raw) {
    switch (raw.kind) {
      case Piece::Kind::Data: gzip->push(std::move(raw.data)); return std::nullopt;
      case Piece::Kind::End:
        if (auto st = gzip->finish(); !st.ok()) return decode_error(st.error());
        return raw;
      case Piece::Kind::Error: return raw;
    }
    // Reached only for a kind outside the three handled cases.
    return raw;
  }
};

// These are defined here, where Impl is complete, as unique_ptr<Impl> requires.
Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const Head& Response::head() const { return impl_->head; }
const std::vector<SetCookie>& Response::cookies() const { return impl_->cookies; }

// Queued decoder input is drained before more raw data is awaited. This keeps decoded bytes in
// order and stops the decoder's queue from growing. A gzip step that yields no bytes loops back
// instead of answering an empty piece.
asio::awaitable<Piece> Response::next() {
  auto& s = *impl_;
  for (;;) {
    if (s.failed) co_return Piece{Piece::Kind::Error, {}, s.failed};
    if (s.gzip && s.gzip->has_input()) {
      if (auto piece = s.gzip_step()) co_return s.count(std::move(*piece));
      continue;
    }
    auto raw = co_await s.transfer.t->next_raw();
    if (!s.gzip) co_return s.count(std::move(raw));
    if (auto piece = s.through_gzip(std::move(raw))) co_return s.count(std::move(*piece));
  }
}

// Same order as next(), without waiting. It answers nothing when the transfer has no raw piece
// ready, including after a raw data piece was only fed to the decoder.
std::optional<Piece> Response::try_next() {
  auto& s = *impl_;
  for (;;) {
    if (s.failed) return Piece{Piece::Kind::Error, {}, s.failed};
    if (s.gzip && s.gzip->has_input()) {
      if (auto piece = s.gzip_step()) return s.count(std::move(*piece));
      continue;
    }
    auto raw = s.transfer.t->try_raw();
    if (!raw) return std::nullopt;
    if (!s.gzip) return s.count(std::move(*raw));
    if (auto piece = s.through_gzip(std::move(*raw))) return s.count(std::move(*piece));
  }
}

// Unlike the body limit, this limit truncates without an error. With a limit of 10 and pieces of 6
// and 7 bytes, 13 bytes shrink to 10 and the rest of the body is left unread. The whole body is
// answered as a Data piece, and an error discards what was gathered.
asio::awaitable<Piece> Response::read_all(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto piece = co_await next();
    if (piece.kind == Piece::Kind::Error) co_return piece;
    if (piece.kind == Piece::Kind::End) break;
    if (all.empty()) all = std::move(piece.data);
    else all.insert(all.end(), piece.data.begin(), piece.data.end());
    if (all.size() >= limit) {
      all.resize(limit);
      break;
    }
  }
  co_return Piece{Piece::Kind::Data, std::move(all), std::nullopt};
}

void Response::recycle(Bytes used) {
  // Decoded pieces are the decoder's own; only the transfer's blocks have the room it needs.
  if (impl_->transfer.t && !impl_->gzip) impl_->transfer.t->recycle(std::move(used));
}

// ---- Client ----

struct Client::Impl {
  std::shared_ptr<Multi> multi;
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// curl_global_init runs once per process through the static, and its result is kept, so a failed
// init fails every later create the same way.
base::Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, ClientSettings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::err(fmt::format("HTTP client error: {}", curl_easy_strerror(global)));
  auto multi = std::make_shared<Multi>(ex, std::move(settings));
  if (auto st = multi->init(); !st.ok()) return base::err(fmt::format("HTTP client error: {}", st.error()));
  return std::make_shared<Client>(std::make_shared<Impl>(Impl{std::move(multi)}));
}

asio::awaitable<SendResult> Client::send(Request r) {
  auto multi = impl_->multi;
  // Captures r by reference, so the error names the URL of the current hop.
  auto failure = [&](ErrorKind kind, std::string text) {
    return SendResult{std::nullopt, Error{kind, std::move(text), r.url}};
  };
  if (auto st = check_request(r); !st.ok()) co_return failure(ErrorKind::Invalid, st.error());

  auto link = std::make_shared<CancelLink>(multi);
  if (r.options.cancel) {
    if (r.options.cancel->cancelled()) co_return failure(ErrorKind::Cancelled, kCancelled);
    // The callback holds the link weakly, so a registered cancel token does not keep a finished
    // request's link alive.
    r.options.cancel->on_cancel([weak = std::weak_ptr<CancelLink>(link)] {
      if (auto l = weak.lock()) l->fire();
    });
  }
  std::optional<detail::TimePoint> deadline;
  // Set once, so every redirect hop shares one total time budget.
  if (r.options.limits.total) deadline = std::chrono::steady_clock::now() + *r.options.limits.total;
  // The bytes are shared by every hop that sends them again.
  std::shared_ptr<const std::string> body;
  // r.body is cleared, so each hop's Transfer sees the bytes only through the shared pointer.
  if (r.body) body = std::make_shared<const std::string>(std::move(*r.body));
  r.body.reset();

  std::vector<SetCookie> cookies;
  std::size_t followed = 0;
  for (;;) {
    // The scheme is checked on every hop, since a redirect can change the URL.
    if (r.url.scheme != "http" && r.url.scheme != "https")
      co_return failure(ErrorKind::Invalid, fmt::format("unsupported URL scheme {}", r.url.scheme));
    if (link->is_cancelled()) co_return failure(ErrorKind::Cancelled, kCancelled);
    auto t = std::make_shared<Transfer>(r, body, deadline, multi);
    TransferHandle handle(t);
    // The link points at the transfer before it starts, so a cancel during start reaches it.
    link->set(t);
    multi->start(t);

    Head head;
    head.url = r.url;
    {
      // The wait leaves the lock released, so it is taken again before the flags are checked.
      std::unique_lock lock(*t->mutex);
      while (!t->head_ready && !t->finished) {
        co_await t->waiters->wait(lock);
        lock.lock();
      }
      // Finishing without a head, or a cancel even after the head, ends the request; a missing
      // error becomes Transport.
      if (!t->head_ready || (t->error && t->error->kind == ErrorKind::Cancelled)) {
        auto e = t->error ? *t->error : Error{ErrorKind::Transport, "the connection closed before a reply head", r.url};
        co_return SendResult{std::nullopt, std::move(e)};
      }
      head.status = t->status;
      head.reason = t->reason;
      head.headers = t->headers;
    }
    // Cookies are gathered from every hop, redirects included, each with the URL of the hop that
    // set it.
    for (const auto& [name, value] : head.headers)
      if (iequals(name, "set-cookie")) cookies.push_back(SetCookie{head.url, value});

    auto step = redirect_step(r.options.redirects, head, followed);
    if (step.kind == RedirectStep::Kind::Fail) co_return failure(ErrorKind::Redirect, std::move(step.error));
    if (step.kind == RedirectStep::Kind::Follow) {
      ++followed;
      // When the rewrite reports true, the shared body is dropped and later hops send none. A
      // request that still has a body source then fails, since a source cannot be read again.
      if (rewrite_for_redirect(r, head.status, step.next)) body.reset();
      if (r.source)
        co_return SendResult{std::nullopt, Error{ErrorKind::Redirect, "the request body cannot be sent again after a redirect", head.url}};
      continue;
    }

    auto impl = std::make_unique<Response::Impl>();
    // Both headers are removed because the reader gets decoded bytes. Removing content-length also
    // skips the early size check below for gzip replies.
    if (r.options.gzip && is_gzip(head)) {
      head.remove("content-encoding");
      head.remove("content-length");
      impl->gzip = std::make_unique<GzipDecoder>();
    }
    impl->limit = r.options.body_limit;
    const bool bodyless = !reply_has_body(r.method, head.status);
    // A declared length over the limit fails before any read. With a limit of 1000 and a
    // content-length of 5000, the Response is still returned with its head.
    if (impl->limit && !bodyless) {
      if (auto length = head.content_length(); length && *length > *impl->limit)
        impl->failed = Error{ErrorKind::TooLarge, fmt::format("the reply body is larger than {} bytes", *impl->limit), head.url};
    }
    impl->head = std::move(head);
    impl->cookies = std::move(cookies);
    impl->transfer = std::move(handle);
    impl->link = std::move(link);
    // The transfer is released at once; every read then answers the stored TooLarge error.
    if (impl->failed) impl->transfer.reset();
    co_return SendResult{Response(std::move(impl)), {}};
  }
}

}  // namespace korvane::net
