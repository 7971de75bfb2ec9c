/*
 * Reads the computer name and the MAC of en0 by running scutil and ifconfig, and hashes the two
 * into a fingerprint. run_tool is the one path to base::run_process and turns a failed start, a
 * timeout or a non-zero exit into error text. fingerprint chains pc_name, mac_address and
 * fingerprint_of, returning the first error unchanged. Nothing is cached, so each call runs the
 * tools again.
 */
#include "plugins/device/identity.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/process.h"

namespace korvane::plugins::device {

namespace {

// Runs a tool and answers its standard output, or the command's failure text.
base::Result<std::string> run_tool(const ToolSettings& tools, std::string_view name, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.search_path = tools.search_path;
  options.time_limit = tools.time_limit;
  auto r = base::run_process(name, args, options);
  // A timeout is reported like a failed start, with the process layer's error text rather than an
  // exit code.
  if (!r.started() || r.outcome == base::ProcessResult::Outcome::TimedOut)
    return base::err(fmt::format("Failed to run {}: {}", name, r.error));
  if (!r.success()) return base::err(fmt::format("{} returned non-zero exit code", name));
  return base::utf8_lossy(r.out);
}

}  // namespace

std::optional<std::string> ether_address(std::string_view output) {
  std::size_t start = 0;
  // The <= lets the piece after the last newline be examined too; empty input gives one empty line
  // and then stops.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = base::trim_unicode_space(line);
    // The line is trimmed first, so leading tabs and a trailing \r are ignored, but the prefix
    // must be lower case and followed by a real space.
    if (line.substr(0, 6) == "ether ") return std::string(base::trim_unicode_space(line.substr(6)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string fingerprint_of(std::string_view name, std::string_view mac) {
  const std::string joined = std::string(name) + std::string(mac);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // For "Studio" and "a4:83:e7:01:02:03" the 23 joined bytes are hashed with no separator; the
  // 32-byte digest becomes 64 hex digits.
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Result<std::string> pc_name(const ToolSettings& tools) {
  auto out = run_tool(tools, "scutil", {"--get", "ComputerName"});
  if (!out.ok()) return out;
  return std::string(base::trim_unicode_space(*out));
}

base::Result<std::string> mac_address(const ToolSettings& tools) {
  auto out = run_tool(tools, "ifconfig", {"en0"});
  if (!out.ok()) return out;
  if (auto mac = ether_address(*out)) return std::move(*mac);
  return base::err("Could not find ether line in ifconfig output");
}

base::Result<std::string> fingerprint(const ToolSettings& tools) {
  auto name = pc_name(tools);
  // A failing name returns before ifconfig is run at all.
  if (!name.ok()) return name;
  auto mac = mac_address(tools);
  if (!mac.ok()) return mac;
  return fingerprint_of(*name, *mac);
}

}  // namespace korvane::plugins::device
