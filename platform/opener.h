#pragma once
// Opening URLs, files and folders with the user's default applications, and asking whether a URL
// scheme has one.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace korvane::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `uri` to the default application for its scheme (for file URIs, for the file's type).
  // Returns once the application is started, not when it is done.
  virtual base::Status open_uri(const std::string& uri) = 0;
  // Opens an absolute path (a folder opens in the file manager).
  virtual base::Status open_path(const std::filesystem::path& p) = 0;
  virtual bool has_default_handler(const std::string& scheme) = 0;
};

// GIO: the default application of "x-scheme-handler/<scheme>" or of the file's type, started with
// the URI as its own argument, never through a shell. Errors carry GIO's message.
std::shared_ptr<Opener> make_system_opener();

}  // namespace korvane::platform
