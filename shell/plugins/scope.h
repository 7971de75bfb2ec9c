#pragma once
// Where the opener and http commands find the URL allow-list of an admitted call.
#include <functional>
#include <memory>

#include "base/result.h"
#include "shell/runtime/invoke.h"
#include "shell/runtime/permissions.h"

namespace korvane::shell::plugins {

// The allow-list of one call; a failure refuses the call with its text.
using UrlScopeSource = std::function<base::Result<UrlScope>(const Invoke&)>;

// The permission authority's answer for the call's selected grants.
inline UrlScopeSource url_scopes_of(std::shared_ptr<const PermissionAuthority> authority) {
  return [authority](const Invoke& call) -> base::Result<UrlScope> {
    if (!authority) return UrlScope();
    return authority->url_scope(call);
  };
}

}  // namespace korvane::shell::plugins
