// The page's HTTP requests made from the native side: fetch (check and prepare), fetch_send
// (send and follow redirects, each hop checked against the scope), fetch_read_body,
// fetch_cancel and fetch_cancel_body.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/async.h"
#include "base/json.h"
#include "net/client.h"
#include "shell/plugins/command_table.h"
#include "shell/plugins/plugins.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::shell::plugins {

namespace {

namespace asio = boost::asio;
using base::Result;

// Used when the page gives no `maxRedirections`; a given value is capped at 1000.
constexpr unsigned kDefaultRedirections = 20;

// Also used when a URL passes the scope but fails to parse, so the page sees the same message
// either way.
std::string scope_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

// One page fetch, kept in the resource table under its rid and shared by every command. `mutex`
// guards `request`, `sent` and `response`. `cancel` is handed to the client's send, so
// `fetch_cancel` stops a send or body in flight.
struct Fetch {
  explicit Fetch(asio::any_io_executor ex) : cancel(ex), reading(ex) {}
  std::mutex mutex;
  net::Request request;
  std::shared_ptr<UrlScope> scope;  // kept for the redirect hops
  unsigned max_redirections = kDefaultRedirections;
  bool sent = false;
  base::CancelToken cancel;
  std::shared_ptr<net::Response> response;
  base::AsyncMutex reading;  // one body read at a time
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Compares copies upper-cased byte by byte, so "post" equals "POST".
bool iequals(std::string_view a, std::string_view b) { return upper(std::string(a)) == upper(std::string(b)); }

class HttpPlugin final : public TablePlugin {
 public:
  // `fetch` and both cancels answer synchronously; `fetch_send` and `fetch_read_body` run as
  // coroutines. Both cancel commands share one handler.
  HttpPlugin(HttpClientSettings settings, UrlScopeSource scope, std::shared_ptr<ResourceTable> resources)
      : TablePlugin("http"), settings_(std::move(settings)), scope_(std::move(scope)), resources_(std::move(resources)) {
    on_sync("fetch", [this](App&, const Invoke& call) { return fetch(call); });
    on_task("fetch_send", [this](App&, Invoke& call) { return send(call); });
    on_task("fetch_read_body", [this](App&, Invoke& call) { return read_body(call); });
    on_sync("fetch_cancel", [this](App&, const Invoke& call) { return cancel(call); });
    on_sync("fetch_cancel_body", [this](App&, const Invoke& call) { return cancel(call); });
  }

  // Must run before any command, since `fetch` builds each `Fetch` on `executor_` and `send` uses
  // `client_`.
  base::Status setup(App& app) override {
    executor_ = app.runtime().executor();
    auto client = net::Client::create(executor_);
    if (!client.ok()) return std::move(client).take_error();
    client_ = std::move(*client);
    return {};
  }

 private:
  // A bad or missing rid argument is reported as it stands; a rid without a `Fetch` gives
  // "resource id N is invalid".
  Result<std::shared_ptr<Fetch>> find(const Invoke& call) {
    auto rid = Args(call).u64("rid");
    if (!rid.ok()) return std::move(rid).take_error();
    auto f = resources_->get<Fetch>(*rid);
    if (!f) return base::err(fmt::format("resource id {} is invalid", *rid));
    return f;
  }

  // The URL is read and checked against the scope before method, headers or data. A refused URL
  // therefore fails even when later fields are malformed. With no scope source, a default-built
  // scope is used.
  Reply fetch(const Invoke& call) {
    Args args(call);
    auto v = args.value("clientConfig", false);
    if (!v.ok()) return Reply::failure(v.error());
    const Json& c = **v;
    auto bad = [&](std::string_view reason) { return Reply::failure(args.invalid("clientConfig", reason).message); };
    if (!c.is_object()) return bad(base::json::type_mismatch(c, "a map"));

    auto url_it = c.find("url");
    if (url_it == c.end()) return bad("missing field `url`");
    if (!url_it->is_string()) return bad(base::json::type_mismatch(*url_it, "a string"));
    const std::string& url_text = url_it->get_ref<const std::string&>();

    // The URL is checked before anything else is read.
    auto scope = scope_ ? scope_(call) : Result<UrlScope>(UrlScope());
    if (!scope.ok()) return Reply::failure(scope.error());
    if (auto st = scope->check(url_text); !st.ok()) return Reply::failure(st.error());
    auto url = base::parse_url(url_text);
    if (!url.ok()) return Reply::failure(scope_refusal(url_text));
    auto fetch = std::make_shared<Fetch>(executor_);
    fetch->scope = std::make_shared<UrlScope>(std::move(*scope));
    fetch->request.url = *url;

    std::string data;
    if (auto it = c.find("method"); it != c.end() && !it->is_null()) {
      if (!it->is_string()) return bad(base::json::type_mismatch(*it, "a string"));
      std::string m = it->get<std::string>();
      // The standard method names are sent in capitals, others as given.
      for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
        if (iequals(m, known)) m = std::string(known);
      for (std::string_view forbidden : {"CONNECT", "TRACE", "TRACK"})
        if (iequals(m, forbidden)) return Reply::failure(fmt::format("method {} is not allowed", m));
      fetch->request.method = m;
    }
    if (auto it = c.find("headers"); it != c.end() && !it->is_null()) {
      auto add = [&](const Json& k, const Json& val) {
        if (!k.is_string() || !val.is_string()) return false;
        fetch->request.headers.emplace_back(k.get<std::string>(), val.get<std::string>());
        return true;
      };
      // Headers come either as [name, value] pairs or as an object. Any element that is not a pair
      // of strings fails the whole fetch.
      if (it->is_array()) {
        for (const auto& pair : *it)
          if (!pair.is_array() || pair.size() != 2 || !add(pair[0], pair[1]))
            return bad("headers must be [name, value] pairs of strings");
      } else if (it->is_object()) {
        for (const auto& [k, val] : it->items())
          if (!add(Json(k), val)) return bad("header values must be strings");
      } else {
        return bad(base::json::type_mismatch(*it, "a sequence"));
      }
    }
    if (auto it = c.find("data"); it != c.end() && !it->is_null()) {
      if (it->is_string()) {
        data = it->get<std::string>();
      } else if (it->is_array()) {
        data.reserve(it->size());
        for (const auto& b : *it) {
          // Each element must be an integer from 0 to 255: [104, 105] gives "hi", while 256 or -1
          // is refused.
          if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return bad("data must be a sequence of bytes");
          data.push_back(static_cast<char>(b.get<std::int64_t>()));
        }
      } else {
        return bad(base::json::type_mismatch(*it, "a sequence of bytes"));
      }
    }
    // A POST always carries a body, if only an empty one; other methods only when given bytes.
    if (!data.empty() || fetch->request.method == "POST") fetch->request.body = std::move(data);
    // What a browser's fetch sends when the page names no Accept.
    if (!net::has_header(fetch->request.headers, "accept")) fetch->request.headers.emplace_back("Accept", "*/*");
    if (auto it = c.find("connectTimeout"); it != c.end() && !it->is_null()) {
      auto ms = base::json::read_u64(*it);
      if (!ms.ok()) return bad(ms.error());
      fetch->request.options.limits.connect = std::chrono::milliseconds(*ms);
    }
    if (auto it = c.find("maxRedirections"); it != c.end() && !it->is_null()) {
      auto n = base::json::read_u64(*it);
      if (!n.ok()) return bad(n.error());
      // Counts above 1000 are capped at 1000 rather than refused.
      fetch->max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*n, 1000));
    }
    // The reply is the rid that later commands pass back.
    return Reply::ok(resources_->add(fetch));
  }

  asio::awaitable<Reply> send(const Invoke& call) {
    auto found = find(call);
    if (!found.ok()) co_return Reply::failure(found.error());
    auto f = *found;
    net::Request req;
    {
      std::lock_guard lock(f->mutex);
      // `sent` is checked and set under the lock, so of two concurrent sends only one proceeds.
      // `req` is a copy, which leaves the stored request as the page built it.
      if (f->sent) co_return Reply::failure("the request was already sent");
      f->sent = true;
      req = f->request;
    }
    auto& o = req.options;
    // Our own redirect loop: every hop passes the same scope as the first URL, and credentials
    // meant for one origin do not follow a redirect to another.
    o.redirects.follow = true;
    o.redirects.max_hops = f->max_redirections;
    // Each hop's target is checked against the scope kept from `fetch`; a refused hop ends the
    // send with that check's message.
    o.redirects.check = [scope = f->scope](const net::Hop& hop) { return scope->check(hop.to.href()); };
    o.ca_file = settings_.ca_file;
    // Clamped to 1 as the HTTP client does, so a zero setting cannot stall the body at the first
    // byte.
    o.unread_limit = std::max<std::size_t>(settings_.buffer_limit, 1);
    // A block holds everything buffered, so one read answers all that is at hand.
    o.block_size = o.unread_limit;
    o.cancel = f->cancel;
    auto sent = co_await client_->send(std::move(req));
    if (!sent.ok()) co_return Reply::failure(sent.error.message);
    const auto& head = sent.response->head();
    Json headers = Json::array();
    for (const auto& [k, v] : head.headers) headers.push_back(Json::array({k, v}));
    Json reply{{"status", head.status},
               {"statusText", head.reason},
               {"url", head.url.href()},
               {"headers", std::move(headers)},
               {"rid", *Args(call).u64("rid")}};
    {
      std::lock_guard lock(f->mutex);
      // Stored only after a successful send. Until then `read_body` answers "the request was not
      // sent".
      f->response = std::make_shared<net::Response>(std::move(*sent.response));
    }
    co_return Reply::ok(std::move(reply));
  }

  asio::awaitable<Reply> read_body(const Invoke& call) {
    auto found = find(call);
    if (!found.ok()) co_return Reply::failure(found.error());
    auto f = *found;
    std::shared_ptr<net::Response> response;
    {
      std::lock_guard lock(f->mutex);
      response = f->response;
    }
    if (!response) co_return Reply::failure("the request was not sent");
    // Holding the turn until this coroutine returns keeps concurrent reads from taking pieces out
    // of order.
    auto turn = co_await f->reading.lock();
    auto piece = co_await response->next();
    auto rid = *Args(call).u64("rid");
    if (piece.kind == net::Piece::Kind::Error) {
      // An error or the end closes the rid, so later commands with it fail as invalid.
      resources_->close(rid);
      co_return Reply::failure(piece.error->message);
    }
    // The last byte says whether more follows.
    const bool more = piece.kind == net::Piece::Kind::Data;
    // Three data bytes "abc" go out as four bytes ending in 1; the closing piece ends in 0.
    Bytes out = std::move(piece.data);
    out.push_back(more ? 1 : 0);
    if (!more) resources_->close(rid);
    co_return Reply::bytes(std::move(out));
  }

  Reply cancel(const Invoke& call) {
    auto found = find(call);
    if (!found.ok()) return Reply::failure(found.error());
    (*found)->cancel.cancel();
    // The token is cancelled before the rid is closed, so a send or read in flight on this fetch
    // stops.
    resources_->close(*Args(call).u64("rid"));
    return Reply::ok(nullptr);
  }

  // `ca_file` and `buffer_limit` are read in `send`; `client_` is set in `setup`.
  HttpClientSettings settings_;
  UrlScopeSource scope_;
  std::shared_ptr<ResourceTable> resources_;
  asio::any_io_executor executor_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace

std::shared_ptr<Plugin> make_http_plugin(HttpClientSettings settings, UrlScopeSource scope,
                                         std::shared_ptr<ResourceTable> resources) {
  return std::make_shared<HttpPlugin>(std::move(settings), std::move(scope), std::move(resources));
}

}  // namespace korvane::shell::plugins
