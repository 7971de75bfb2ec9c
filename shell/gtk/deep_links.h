#pragma once
// Deep links: the launch arguments that are URLs of our schemes, the latest delivery for the
// deep-link plugin, and the "deep-link://new-url" event for links a later launch hands over.
#include <mutex>
#include <string>
#include <vector>

#include "shell/runtime/app.h"
#include "shell/runtime/host.h"

namespace korvane::shell::gtk {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The arguments that parse as URLs of one of `schemes`, in their serialised form, in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

class DeepLinkStore final : public DeepLinks {
 public:
  explicit DeepLinkStore(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::vector<std::string> current() const override;

  // The first launch's own arguments: kept as the current links, no event (nobody listens yet).
  void set_launch_arguments(const std::vector<std::string>& args);
  // A later launch's arguments: when any is one of our links, they become the current links and
  // are emitted. Answers whether anything was delivered.
  bool deliver(App& app, const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

}  // namespace korvane::shell::gtk
