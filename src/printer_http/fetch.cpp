#include "printer_http/fetch.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/raw_body.h"
#include "printer_http/http_text.h"
#include "printer_http/network_rule.h"
#include "printer_http/race.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

namespace {

// Headers a browser page may not set.
bool dropped_header(std::string_view lower) {
  static constexpr std::array<std::string_view, 19> kNames{
      "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
      "connection", "content-length", "cookie", "date", "dnt", "expect", "host", "origin", "referer", "set-cookie",
      "te", "trailer", "transfer-encoding", "upgrade", "via"};
  if (lower.substr(0, 6) == "proxy-" || lower.substr(0, 4) == "sec-") return true;
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

bool has_header(const HeaderPairs& headers, std::string_view lower) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
}

struct FetchOutcome {
  enum class Kind { Whole, Streamed, Failure };
  Kind kind = Kind::Failure;
  FetchReplyMeta meta;
  Bytes body;
  std::optional<Response> response;
  std::string error;

  static FetchOutcome failure(std::string text) {
    FetchOutcome o;
    o.error = std::move(text);
    return o;
  }
};

bool reply_has_no_body(bool head_method, int status) {
  return head_method || (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

asio::awaitable<FetchOutcome> fetch_run(std::shared_ptr<PrinterHttp> http, Request request, bool head_method) {
  auto acquire = http->host_permits.acquire(request.url);
  auto permit = co_await std::move(acquire);
  if (!permit.ok()) co_return FetchOutcome::failure(permit.error());
  auto send = send_with_permit(http->client, std::move(request), std::move(*permit));
  SendResult sent = co_await std::move(send);
  if (!sent.ok()) co_return FetchOutcome::failure(error_chain_string(sent.error));
  Response& response = *sent.response;
  const net::Head& head = response.head();

  FetchOutcome outcome;
  if (reply_has_no_body(head_method, head.status)) {
    outcome.kind = FetchOutcome::Kind::Whole;
    outcome.meta = fetch_reply_meta(head, true);
    co_return outcome;
  }
  if (auto length = head.content_length(); length && *length <= kWholeReplyLimit) {
    auto read = response.read_all(static_cast<std::size_t>(*length));
    BodyPiece body = co_await std::move(read);
    if (body.kind == BodyPiece::Kind::Error) co_return FetchOutcome::failure(error_chain_string(*body.error));
    outcome.kind = FetchOutcome::Kind::Whole;
    outcome.meta = fetch_reply_meta(head, true);
    outcome.body = std::move(body.data);
    co_return outcome;
  }
  outcome.kind = FetchOutcome::Kind::Streamed;
  outcome.meta = fetch_reply_meta(head, false);
  outcome.response = std::move(response);
  co_return outcome;
}

struct ReadOutcome {
  bool ok = false;
  Bytes bytes;  // the piece with its end byte
  std::string error;
};

asio::awaitable<ReadOutcome> fetch_read_chunk(std::shared_ptr<SharedReply> shared) {
  auto lock = co_await shared->lock.lock();
  ReadOutcome out;
  auto wait = shared->response.next();
  BodyPiece first = co_await std::move(wait);
  bool ended = false;
  switch (first.kind) {
    case BodyPiece::Kind::Error: out.error = error_chain_string(*first.error); co_return out;
    case BodyPiece::Kind::End: ended = true; break;
    case BodyPiece::Kind::Data:
      // The block becomes the answer as it is; later pieces at hand are appended to it.
      out.bytes = std::move(first.data);
      out.bytes.reserve(std::max(out.bytes.size(), kReadGather) + 256 * 1024 + 1);
      break;
  }
  while (!ended && out.bytes.size() < kReadGather) {
    auto more = shared->response.try_next();
    if (!more) break;
    if (more->kind == BodyPiece::Kind::Error) {
      out.error = error_chain_string(*more->error);
      out.bytes.clear();
      co_return out;
    }
    if (more->kind == BodyPiece::Kind::End) {
      ended = true;
      break;
    }
    out.bytes.insert(out.bytes.end(), more->data.begin(), more->data.end());
  }
  out.bytes.push_back(ended ? 1 : 0);
  out.ok = true;
  co_return out;
}

}  // namespace

std::optional<std::string> webview_origin(std::string_view page_url) {
  if (page_url.empty()) return std::nullopt;
  auto url = base::parse_url(page_url);
  if (!url.ok()) return std::nullopt;
  if (url->special() && url->scheme != "file" && url->has_host()) {
    std::string origin = url->scheme + "://" + url->host;
    if (url->port) origin += fmt::format(":{}", *url->port);
    return origin;
  }
  // The shell's own scheme has an opaque origin; pages of it count as that scheme on localhost.
  return url->scheme + "://localhost";
}

base::Result<Request> build_printer_request(const FetchMeta& meta, const base::Url& url, std::string body,
                                            const std::optional<std::string>& origin) {
  if (!is_token(meta.method)) return base::err(fmt::format("Invalid method: {}", meta.method));
  Request request;
  request.method = meta.method;
  request.url = url;
  for (const auto& [name, value] : meta.headers) {
    if (!is_token(name)) return base::err(fmt::format("Invalid header name: {}", name));
    auto lower = ascii_lower(name);
    if (dropped_header(lower)) continue;
    if (!is_header_value(value)) return base::err(fmt::format("Invalid value for header {}", lower));
    request.headers.emplace_back(std::move(lower), value);
  }
  if ((meta.method == "POST" || meta.method == "PUT") && body.empty()) request.headers.emplace_back("content-length", "0");
  if (has_header(request.headers, "range")) request.headers.emplace_back("accept-encoding", "identity");
  if (origin) {
    if (!is_header_value(*origin)) return base::err(fmt::format("Invalid webview origin: {}", *origin));
    request.headers.emplace_back("origin", *origin);
  }
  request.body = std::move(body);
  return request;
}

asio::awaitable<base::Result<Bytes>> printer_fetch(std::shared_ptr<PrinterHttp> http, shell::Body call_body,
                                                   std::string page_url) {
  auto raw = read_raw_body(call_body);
  if (!raw.ok()) co_return std::move(raw).take_error();
  auto frame = decode_fetch_frame(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!frame.ok()) co_return std::move(frame).take_error();
  raw->clear();
  raw->shrink_to_fit();
  const FetchMeta& meta = frame->meta;
  auto origin = webview_origin(page_url);
  auto url = parse_printer_url(meta.url);
  if (!url.ok()) co_return std::move(url).take_error();
  if (!is_token(meta.method)) co_return base::err(fmt::format("Invalid method: {}", meta.method));

  auto guard = http->fetches.register_id(meta.id, http->now());
  if (!guard.ok()) co_return std::move(guard).take_error();
  auto request = build_printer_request(meta, *url, std::move(frame->body), origin);
  if (!request.ok()) co_return std::move(request).take_error();

  auto run = fetch_run(http, std::move(*request), meta.method == "HEAD");
  auto raced = until_cancelled(guard->token(), std::move(run));
  std::optional<FetchOutcome> outcome = co_await std::move(raced);
  if (!outcome) co_return base::err("Request aborted");
  switch (outcome->kind) {
    case FetchOutcome::Kind::Failure: co_return base::err(std::move(outcome->error));
    case FetchOutcome::Kind::Whole:
      co_return encode_fetch_frame(outcome->meta, std::string_view(reinterpret_cast<const char*>(outcome->body.data()),
                                                                   outcome->body.size()));
    case FetchOutcome::Kind::Streamed: break;
  }
  auto shared = std::make_shared<SharedReply>(http->executor(), std::move(*outcome->response));
  outcome->response.reset();
  if (auto kept = http->fetches.keep(std::move(*guard), std::move(shared), http->now()); !kept.ok())
    co_return std::move(kept).take_error();
  co_return encode_fetch_frame(outcome->meta, {});
}

asio::awaitable<base::Result<Bytes>> printer_fetch_read(std::shared_ptr<PrinterHttp> http, std::string id) {
  auto found = http->fetches.lookup(id, http->now());
  if (!found) co_return base::err("Request aborted");
  const auto serial = found->serial;
  auto read = fetch_read_chunk(std::move(found->kept));
  auto raced = until_cancelled(found->token, std::move(read));
  std::optional<ReadOutcome> outcome = co_await std::move(raced);
  if (!outcome) {
    http->fetches.remove(id, serial);
    co_return base::err("Request aborted");
  }
  if (!outcome->ok) {
    http->fetches.remove(id, serial);
    co_return base::err(std::move(outcome->error));
  }
  if (outcome->bytes.back() == 1) http->fetches.remove(id, serial);
  co_return std::move(outcome->bytes);
}

void printer_fetch_cancel(PrinterHttp& http, const std::string& id) { http.fetches.cancel(id, http.now()); }

}  // namespace korvane::hub::printer_http
