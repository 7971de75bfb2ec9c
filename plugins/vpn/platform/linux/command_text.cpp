#include "plugins/vpn/platform/linux/command_text.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace korvane::plugins::vpn::linux_tunnel {

std::string command_output_text(const base::ProcessResult& run) {
  std::string out(base::trim_unicode_space(base::utf8_lossy(run.out)));
  std::string err(base::trim_unicode_space(base::utf8_lossy(run.err)));
  std::string joined(base::trim_unicode_space(out + " " + err));
  if (!joined.empty()) return joined;
  std::string code = run.outcome == base::ProcessResult::Outcome::Exited ? fmt::format("Some({})", run.exit_code) : "None";
  return fmt::format("код возврата {}, вывода нет", code);
}

std::map<std::size_t, std::string> batch_failures(const base::ProcessResult& run) {
  // `ip` writes what went wrong, then "Command failed -:N" for that line.
  constexpr std::string_view kMarker = "Command failed -:";
  std::map<std::size_t, std::string> failed;
  const std::string text = base::utf8_lossy(run.err);
  std::string pending;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::size_t number = 0;
    bool marker = line.substr(0, kMarker.size()) == kMarker && line.size() > kMarker.size();
    for (char c : line.substr(std::min(line.size(), kMarker.size()))) {
      if (c < '0' || c > '9') {
        marker = false;
        break;
      }
      number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!marker) {
      pending.append(line).push_back('\n');
      continue;
    }
    base::ProcessResult one;
    one.outcome = base::ProcessResult::Outcome::Exited;
    one.exit_code = run.exit_code;
    one.err = std::move(pending);
    failed[number] = command_output_text(one);
    pending.clear();
  }
  return failed;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
