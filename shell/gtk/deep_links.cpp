/*
 * Filters command-line arguments down to URLs of the configured schemes and keeps the latest set
 * under a mutex. deliver also sends that set to listeners as an event.
 */
#include "shell/gtk/deep_links.h"

#include <algorithm>

#include "base/url.h"

namespace korvane::shell::gtk {

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto url = base::parse_url(a);
    if (!url.ok()) continue;
    if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) continue;
    // href() gives the parser's serialised form: a scheme written in capitals comes back in lower
    // case, and a space is percent-encoded.
    out.push_back(url->href());
  }
  return out;
}

std::vector<std::string> DeepLinkStore::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkStore::set_launch_arguments(const std::vector<std::string>& args) {
  // The URLs are parsed before the lock is taken, so the mutex guards only the swap.
  auto urls = deep_link_urls(args, schemes_);
  std::lock_guard lock(mutex_);
  current_ = std::move(urls);
}

bool DeepLinkStore::deliver(App& app, const std::vector<std::string>& args) {
  auto urls = deep_link_urls(args, schemes_);
  if (urls.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    current_ = urls;
  }
  app.emit(kDeepLinkEvent, Json(urls));
  return true;
}

}  // namespace korvane::shell::gtk
