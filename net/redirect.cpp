/*
 * Decides from each reply whether the redirect loop follows it, then rewrites the request for the
 * next hop. redirect_step answers Reply when following is off, the status is no redirect, or
 * Location is absent. It also answers Reply when an unresolvable Location is allowed as the reply;
 * otherwise it answers Fail with a message or Follow with the resolved URL. rewrite_for_redirect
 * then changes method, body and headers.
 */
#include "net/redirect.h"

#include <fmt/format.h>

namespace korvane::net {

RedirectStep redirect_step(const RedirectPolicy& policy, const Head& head, std::size_t followed) {
  RedirectStep step;
  if (!policy.follow || !is_redirect_status(head.status)) return step;
  auto location = head.header("location");
  if (!location) return step;
  auto next = base::parse_url(*location, head.url);
  // An unresolvable Location is only a failure when the policy does not accept it as the reply.
  if (!next.ok() && policy.unresolvable_is_reply) return step;
  step.kind = RedirectStep::Kind::Fail;
  // The hop count is checked before the Location's validity. With max_hops 5, the sixth redirect
  // fails even if its target is bad.
  if (followed >= policy.max_hops) {
    step.error = "too many redirects";
    return step;
  }
  if (!next.ok()) {
    step.error = fmt::format("invalid redirect location {}", *location);
    return step;
  }
  if (policy.check) {
    if (auto st = policy.check(Hop{head.status, head.url, *location, *next}); !st.ok()) {
      step.error = st.error();
      return step;
    }
  }
  step.kind = RedirectStep::Kind::Follow;
  step.next = std::move(*next);
  return step;
}

bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

bool rewrite_for_redirect(Request& r, int status, const base::Url& next) {
  // A POST answered with 302 becomes a GET, a PUT answered with 301 keeps its method and body, and
  // a HEAD answered with 303 stays HEAD.
  const bool to_get = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
  if (to_get) {
    r.method = "GET";
    r.body.reset();
    r.source.reset();
    r.source_length.reset();
    for (const char* name : {"content-length", "content-type", "content-encoding", "content-language", "content-location"})
      remove_header(r.headers, name);
  }
  if (!same_origin(r.url, next))
    for (const auto& name : r.options.redirects.origin_bound) remove_header(r.headers, name);
  r.url = next;
  return to_get;
}

}  // namespace korvane::net
