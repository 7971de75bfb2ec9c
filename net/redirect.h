#pragma once
// The redirect loop's rules: when a reply is followed, and how the next request is re-issued
// (the method rules browsers follow, credentials kept to their origin).
#include <cstddef>
#include <string>

#include "base/url.h"
#include "net/head.h"
#include "net/request.h"

namespace korvane::net {

struct RedirectStep {
  enum class Kind { Reply, Follow, Fail };
  Kind kind = Kind::Reply;
  base::Url next;     // Follow
  std::string error;  // Fail
};

// `followed` redirects were followed already. The hop count is checked before the Location is
// refused, and the caller's check comes last.
RedirectStep redirect_step(const RedirectPolicy& policy, const Head& head, std::size_t followed);

bool same_origin(const base::Url& a, const base::Url& b);

// 303 (other than for HEAD), and 301/302 for POST, turn into a GET without body and content
// headers (then it answers true); a hop to another origin drops the policy's origin-bound headers.
bool rewrite_for_redirect(Request& request, int status, const base::Url& next);

}  // namespace korvane::net
