// The page's HTTP requests made from the native side: fetch (check and prepare), fetch_send
// (send and follow redirects, each hop checked against the scope), fetch_read_body,
// fetch_cancel and fetch_cancel_body.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "shell/plugins/command_table.h"
#include "shell/plugins/plugins.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::shell::plugins {

namespace {

namespace asio = boost::asio;
using base::Result;

constexpr std::size_t kReadPiece = 1 << 20;
constexpr unsigned kDefaultRedirections = 20;

std::string scope_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

struct Fetch {
  std::mutex mutex;
  HttpRequest request;
  UrlScope scope;  // kept for the redirect hops
  unsigned max_redirections = kDefaultRedirections;
  bool sent = false;
  bool cancelled = false;
  std::shared_ptr<HttpExchange> exchange;  // the current hop

};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return upper(std::string(a)) == upper(std::string(b)); }

bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HttpPlugin final : public TablePlugin {
 public:
  HttpPlugin(HttpClientSettings settings, UrlScopeSource scope, std::shared_ptr<ResourceTable> resources)
      : TablePlugin("http"), settings_(std::move(settings)), scope_(std::move(scope)), resources_(std::move(resources)) {
    on_sync("fetch", [this](App&, const Invoke& call) { return fetch(call); });
    on_task("fetch_send", [this](App&, Invoke& call) { return send(call); });
    on_task("fetch_read_body", [this](App&, Invoke& call) { return read_body(call); });
    on_sync("fetch_cancel", [this](App&, const Invoke& call) { return cancel(call, false); });
    on_sync("fetch_cancel_body", [this](App&, const Invoke& call) { return cancel(call, true); });
  }

  base::Status setup(App& app) override {
    client_ = HttpClient::create(app.runtime().executor(), settings_);
    return {};
  }

 private:
  Result<std::shared_ptr<Fetch>> find(const Invoke& call) {
    auto rid = Args(call).u64("rid");
    if (!rid.ok()) return std::move(rid).take_error();
    auto f = resources_->get<Fetch>(*rid);
    if (!f) return base::err(fmt::format("resource id {} is invalid", *rid));
    return f;
  }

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
    auto fetch = std::make_shared<Fetch>();
    fetch->scope = std::move(*scope);
    fetch->request.url = *url;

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
        fetch->request.body = it->get<std::string>();
      } else if (it->is_array()) {
        std::string body;
        body.reserve(it->size());
        for (const auto& b : *it) {
          if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return bad("data must be a sequence of bytes");
          body.push_back(static_cast<char>(b.get<std::int64_t>()));
        }
        fetch->request.body = std::move(body);
      } else {
        return bad(base::json::type_mismatch(*it, "a sequence of bytes"));
      }
    }
    if (auto it = c.find("connectTimeout"); it != c.end() && !it->is_null()) {
      auto ms = base::json::read_u64(*it);
      if (!ms.ok()) return bad(ms.error());
      fetch->request.connect_timeout = std::chrono::milliseconds(*ms);
    }
    if (auto it = c.find("maxRedirections"); it != c.end() && !it->is_null()) {
      auto n = base::json::read_u64(*it);
      if (!n.ok()) return bad(n.error());
      fetch->max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*n, 1000));
    }
    return Reply::ok(resources_->add(fetch));
  }

  asio::awaitable<Reply> send(const Invoke& call) {
    auto found = find(call);
    if (!found.ok()) co_return Reply::failure(found.error());
    auto f = *found;
    HttpRequest req;
    {
      std::lock_guard lock(f->mutex);
      if (f->cancelled) co_return Reply::failure("request cancelled");
      if (f->sent) co_return Reply::failure("the request was already sent");
      f->sent = true;
      req = f->request;
    }
    for (unsigned hop = 0;; ++hop) {
      auto started = client_->start(req);
      if (!started.ok()) co_return Reply::failure(started.error());
      std::shared_ptr<HttpExchange> exchange = std::move(*started);
      {
        std::lock_guard lock(f->mutex);
        f->exchange = exchange;
        if (f->cancelled) exchange->cancel();
      }
      auto head = co_await exchange->head();
      if (!head.ok()) co_return Reply::failure(head.error());
      auto location = head->header("Location");
      if (!is_redirect(head->status) || !location) {
        Json headers = Json::array();
        for (const auto& [k, v] : head->headers) headers.push_back(Json::array({k, v}));
        co_return Reply::ok(Json{{"status", head->status},
                                 {"statusText", head->status_text},
                                 {"url", req.url.href()},
                                 {"headers", std::move(headers)},
                                 {"rid", *Args(call).u64("rid")}});
      }
      // Our own redirect loop: every hop passes the same scope as the first URL.
      exchange->cancel();
      if (hop >= f->max_redirections) co_return Reply::failure("too many redirects");
      auto next = base::parse_url(*location, req.url);
      if (!next.ok()) co_return Reply::failure(fmt::format("invalid redirect location {}", *location));
      if (auto st = f->scope.check(next->href()); !st.ok()) co_return Reply::failure(st.error());
      bool to_get = (head->status == 303 && req.method != "HEAD") ||
                    ((head->status == 301 || head->status == 302) && req.method == "POST");
      if (to_get) {
        req.method = "GET";
        req.body.clear();
        std::erase_if(req.headers, [](const auto& h) {
          return iequals(h.first, "content-type") || iequals(h.first, "content-encoding") ||
                 iequals(h.first, "content-language") || iequals(h.first, "content-location");
        });
      }
      // Credentials meant for one origin do not follow a redirect to another.
      if (!same_origin(req.url, *next))
        std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
      req.url = *next;
    }
  }

  asio::awaitable<Reply> read_body(const Invoke& call) {
    auto found = find(call);
    if (!found.ok()) co_return Reply::failure(found.error());
    auto f = *found;
    std::shared_ptr<HttpExchange> exchange;
    {
      std::lock_guard lock(f->mutex);
      exchange = f->exchange;
    }
    if (!exchange) co_return Reply::failure("the request was not sent");
    auto piece = co_await exchange->read(kReadPiece);
    auto rid = *Args(call).u64("rid");
    if (!piece.ok()) {
      resources_->close(rid);
      co_return Reply::failure(piece.error());
    }
    // The last byte says whether more follows.
    Bytes out(piece->begin(), piece->end());
    out.push_back(piece->empty() ? 0 : 1);
    if (piece->empty()) resources_->close(rid);
    co_return Reply::bytes(std::move(out));
  }

  Reply cancel(const Invoke& call, bool body_only) {
    auto found = find(call);
    if (!found.ok()) return Reply::failure(found.error());
    auto f = *found;
    std::shared_ptr<HttpExchange> exchange;
    {
      std::lock_guard lock(f->mutex);
      if (!body_only) f->cancelled = true;
      exchange = f->exchange;
    }
    if (exchange) exchange->cancel();
    resources_->close(*Args(call).u64("rid"));
    return Reply::ok(nullptr);
  }

  HttpClientSettings settings_;
  UrlScopeSource scope_;
  std::shared_ptr<ResourceTable> resources_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace

std::shared_ptr<Plugin> make_http_plugin(HttpClientSettings settings, UrlScopeSource scope,
                                         std::shared_ptr<ResourceTable> resources) {
  return std::make_shared<HttpPlugin>(std::move(settings), std::move(scope), std::move(resources));
}

}  // namespace korvane::shell::plugins
