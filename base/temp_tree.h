#pragma once
// A temporary folder for a test or a fuzz target, removed with all it holds when the object goes
// (also when the test fails). Free of GoogleTest, so fuzz targets can use it too.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::base::testing {

class TempTree {
 public:
  // A new folder `<prefix>-XXXXXX` in the temporary folder ($TMPDIR, else /tmp). Throws when none
  // can be made, so nothing is ever written relative to the working folder instead.
  explicit TempTree(std::string_view prefix = "korvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `content` to root/relative, creating the folders on the way.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace korvane::base::testing
