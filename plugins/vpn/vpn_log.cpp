/*
 * Writes VPN diagnostic messages to standard error. When a local data folder is known, it also
 * appends each message, stamped with the time of day, to a log file with owner-only permissions.
 * vpn_log fills in the platform's folder and the default standard-error sink, then calls
 * vpn_log_to.
 */
#include "plugins/vpn/vpn_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/file.h"
#include "platform/folders.h"

namespace korvane::plugins::vpn {

namespace {

constexpr const char* kAppFolder = "tech.korvane.hub";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // One write call may take only part of the text, so the loop repeats on the rest.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // EINTR retries. Any other error, or a write of zero bytes, drops the remaining text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(STDERR_FILENO, text);
}

void vpn_log_to(std::string_view message, const base::Result<std::filesystem::path>& local_data_dir,
                const LineSink& to_stderr) {
  to_stderr(message);
  if (!local_data_dir.ok()) return;
  const auto folder = *local_data_dir / kAppFolder;
  (void)base::create_private_dirs(folder);
  // Opened for each message: no handle stays open between calls.
  int fd = ::open((folder / kVpnLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[16] = {};
  // If localtime_r fails, the stamp stays empty and the line starts with a single space.
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // One write, so lines of concurrent callers do not mix inside a line.
  std::string line = std::string(stamp) + " ";
  line.append(message);
  line += '\n';
  write_all(fd, line);
  ::close(fd);
}

void vpn_log(std::string_view message) { vpn_log_to(message, platform::local_data_dir()); }

}  // namespace korvane::plugins::vpn
