/*
 * Turns the captured output of finished `ip` runs into text: one message for a whole run, one
 * message per failed line of a batch run keyed by that line's number, and the destinations of
 * metric-1 routes from a route listing. For each failure, batch_failures builds a one-off result
 * from the error lines seen before that failure's marker and passes it through
 * command_output_text, so both produce the same format.
 */
#include "plugins/vpn/platform/linux/command_text.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace korvane::plugins::vpn::linux_tunnel {

std::string command_output_text(const base::ProcessResult& run) {
  // Each stream is trimmed before joining and the join is trimmed again, so a single non-empty
  // side leaves no stray blank: out "" and err "x" join to " x" and come back as "x".
  std::string out(base::trim_unicode_space(base::utf8_lossy(run.out)));
  std::string err(base::trim_unicode_space(base::utf8_lossy(run.err)));
  std::string joined(base::trim_unicode_space(out + " " + err));
  if (!joined.empty()) return joined;
  // The exit code is shown as Some(n) only when the outcome is Exited; any other outcome has no
  // code and prints None.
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
    // A marker is the prefix followed by at least one more character, and the loop below requires
    // every one of those to be a digit: "Command failed -:12" gives 12, while "Command failed
    // -:1x" is kept as ordinary text.
    bool marker = line.substr(0, kMarker.size()) == kMarker && line.size() > kMarker.size();
    for (char c : line.substr(std::min(line.size(), kMarker.size()))) {
      if (c < '0' || c > '9') {
        marker = false;
        break;
      }
      number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    // Lines that are not markers pile up as the explanation for the next marker; lines after the
    // last marker are never used.
    if (!marker) {
      pending.append(line).push_back('\n');
      continue;
    }
    base::ProcessResult one;
    one.outcome = base::ProcessResult::Outcome::Exited;
    // The outcome is forced to Exited with the run's own code, so a failure with no explanation
    // reads as the "код возврата Some(n), вывода нет" text.
    one.exit_code = run.exit_code;
    one.err = std::move(pending);
    // A repeated line number overwrites the earlier entry.
    failed[number] = command_output_text(one);
    pending.clear();
  }
  return failed;
}

std::vector<Ipv4Net> metric_one_routes(std::string_view table) {
  std::vector<Ipv4Net> routes;
  while (!table.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    std::vector<std::string_view> words;
    // Splits on spaces, tabs and carriage returns, skipping runs of them, so no empty word is ever
    // stored.
    while (!line.empty()) {
      const auto start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find_first_of(" \t\r");
      words.push_back(line.substr(0, stop));
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    if (words.empty()) continue;
    // A route of another type (unreachable, blackhole …) starts with its type and is not ours.
    auto destination = words[0] == "default" ? std::optional<Ipv4Net>(Ipv4Net{0, 0}) : parse_allowed_ip(words[0]);
    if (!destination) continue;
    // Looks for the pair "metric 1" anywhere after the destination; i + 1 < size keeps a trailing
    // "metric" from reading past the end, and the break adds each line at most once.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "metric" && words[i + 1] == "1") {
        routes.push_back(*destination);
        break;
      }
    }
  }
  return routes;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
