#pragma once
// The interface through which the app's deep-link handling completes a social sign-in from its
// korvanehub://callback URL. The sign-in plugin manages the real one.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/runtime/app.h"

namespace korvane::plugins::auth {

class SocialLoginCompletion {
 public:
  virtual ~SocialLoginCompletion() = default;
  // `url` is the callback URL's normalised serialisation. Reports only through events; nobody
  // awaits it.
  virtual boost::asio::awaitable<void> social_login_complete_task(shell::App& app, std::string url) = 0;
};

}  // namespace korvane::plugins::auth
