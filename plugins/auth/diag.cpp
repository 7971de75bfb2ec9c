#include "plugins/auth/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane::plugins::auth {

void stderr_line(std::string_view line) {
  // One write per line, so lines of concurrent tasks never interleave.
  std::string text(line);
  text.push_back('\n');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace korvane::plugins::auth
