#include "net/redirect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace korvane;
using namespace korvane::net;

namespace {

Head redirect(int status, std::string location, const char* from = "http://127.0.0.1:8000/a/b") {
  Head h;
  h.status = status;
  h.url = *base::parse_url(from);
  if (!location.empty()) h.headers.emplace_back("Location", std::move(location));
  return h;
}

RedirectPolicy following() {
  RedirectPolicy p;
  p.follow = true;
  p.max_hops = 2;
  return p;
}

}  // namespace

TEST(Redirect, StepsFollowTheStatusTheCountAndTheCheck) {
  auto p = following();
  std::vector<std::string> seen;
  p.check = [&](const Hop& hop) -> base::Status {
    seen.push_back(fmt::format("{} {} -> {}", hop.status, hop.from.href(), hop.to.href()));
    if (hop.to.host == "10.9.9.9") return base::err("refused " + hop.to.href());
    return {};
  };
  struct Case {
    Head head;
    std::size_t followed;
    RedirectStep::Kind kind;
    std::string result;  // the next URL or the error
  } cases[] = {
      {redirect(302, "../c?x=1"), 0, RedirectStep::Kind::Follow, "http://127.0.0.1:8000/c?x=1"},
      {redirect(308, "https://other.test/"), 1, RedirectStep::Kind::Follow, "https://other.test/"},
      {redirect(200, "/elsewhere"), 0, RedirectStep::Kind::Reply, ""},
      {redirect(304, "/elsewhere"), 0, RedirectStep::Kind::Reply, ""},
      {redirect(301, ""), 0, RedirectStep::Kind::Reply, ""},
      {redirect(302, "/x"), 2, RedirectStep::Kind::Fail, "too many redirects"},
      {redirect(302, "http://[::"), 0, RedirectStep::Kind::Fail, "invalid redirect location http://[::"},
      // The count comes before the Location is looked at.
      {redirect(302, "http://[::"), 2, RedirectStep::Kind::Fail, "too many redirects"},
      {redirect(307, "http://10.9.9.9/"), 0, RedirectStep::Kind::Fail, "refused http://10.9.9.9/"},
  };
  for (const auto& c : cases) {
    auto step = redirect_step(p, c.head, c.followed);
    EXPECT_EQ(step.kind, c.kind) << c.head.status << " " << c.result;
    EXPECT_EQ(step.kind == RedirectStep::Kind::Follow ? step.next.href() : step.error, c.result);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "302 http://127.0.0.1:8000/a/b -> http://127.0.0.1:8000/c?x=1");

  // Off: every reply is the reply.
  EXPECT_EQ(redirect_step(RedirectPolicy{}, redirect(302, "/x"), 0).kind, RedirectStep::Kind::Reply);
  // A Location that does not resolve can be the reply itself; the count still applies after it.
  p.unresolvable_is_reply = true;
  EXPECT_EQ(redirect_step(p, redirect(302, "http://[::"), 5).kind, RedirectStep::Kind::Reply);
  EXPECT_EQ(redirect_step(p, redirect(302, "/ok"), 5).error, "too many redirects");
}

TEST(Redirect, RewritesAsBrowsersDo) {
  struct Case {
    int status;
    const char* method;
    const char* next;
    const char* method_after;
    bool body_kept;
    bool credentials_kept;
  } cases[] = {
      {303, "POST", "http://127.0.0.1:8000/x", "GET", false, true},
      {303, "PUT", "http://127.0.0.1:8000/x", "GET", false, true},
      {303, "HEAD", "http://127.0.0.1:8000/x", "HEAD", true, true},
      {302, "POST", "http://127.0.0.1:8000/x", "GET", false, true},
      {301, "POST", "http://127.0.0.1:8000/x", "GET", false, true},
      {302, "PUT", "http://127.0.0.1:8000/x", "PUT", true, true},
      {307, "POST", "http://127.0.0.1:8000/x", "POST", true, true},
      {308, "PATCH", "http://127.0.0.1:8001/x", "PATCH", true, false},
      {307, "GET", "https://127.0.0.1:8000/x", "GET", true, false},
      {302, "GET", "http://localhost:8000/x", "GET", true, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = *base::parse_url("http://127.0.0.1:8000/start");
    r.body = "payload";
    r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"X-Api-Key", "k"}, {"X-Keep", "1"}};
    r.options.redirects.origin_bound = {"authorization", "x-api-key"};
    auto next = *base::parse_url(c.next);
    const bool dropped = rewrite_for_redirect(r, c.status, next);
    const auto label = fmt::format("{} {} {}", c.status, c.method, c.next);
    EXPECT_EQ(r.method, c.method_after) << label;
    EXPECT_EQ(r.url, next) << label;
    EXPECT_EQ(dropped, !c.body_kept) << label;
    EXPECT_EQ(r.body.has_value(), c.body_kept) << label;
    EXPECT_EQ(has_header(r.headers, "content-type"), c.body_kept) << label;
    EXPECT_EQ(has_header(r.headers, "authorization"), c.credentials_kept) << label;
    EXPECT_EQ(has_header(r.headers, "x-api-key"), c.credentials_kept) << label;
    EXPECT_TRUE(has_header(r.headers, "x-keep")) << label;
  }
}
