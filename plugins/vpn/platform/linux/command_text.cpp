#include "plugins/vpn/platform/linux/command_text.h"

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

}  // namespace korvane::plugins::vpn::linux_tunnel
