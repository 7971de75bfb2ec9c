// Drives the Linux tunnel platform (and so the helper executable) for the namespace tests: one
// JSON request per line on standard input, {"op":"start","config":{…}}, {"op":"stop"},
// {"op":"status"}, {"op":"runtime_status"}, {"op":"is_available"}; one answer line each on
// standard output, {"ok":value} or {"error":"text"}. The private key comes from --key-file, the
// "[vpn]" lines go to standard error and to vpn.log under --data-dir.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/run_here.h"
#include "plugins/vpn/platform/linux/helper_platform.h"
#include "plugins/vpn/vpn_log.h"

using korvane::base::json::Json;
using namespace korvane::plugins::vpn;

namespace {

using korvane::base::run_here;

Json error(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

Json ok(Json value) {
  Json j = Json::object();
  j["ok"] = std::move(value);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, data_dir;
  // Arguments are read as flag and value pairs, so an unknown flag skips its value as well, and a
  // flag left without a value at the end is ignored; a flag that is not given leaves its path
  // empty.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--key-file") key_file = argv[i + 1];
    else if (a == "--data-dir") data_dir = argv[i + 1];
  }
  linux_tunnel::HelperPlatformSettings settings;
  // Only the first line of the key file is used. A missing, unreadable or empty file gives an
  // empty optional, not an error, so the platform sees "no key" rather than a failure.
  settings.load_private_key = [key_file]() -> korvane::base::Result<std::optional<std::string>> {
    std::ifstream in(key_file);
    std::string key;
    if (!in || !std::getline(in, key)) return std::optional<std::string>();
    return std::optional<std::string>(key);
  };
  // Each "[vpn]" line goes through vpn_log_to with the --data-dir folder as its data directory.
  settings.log = [data_dir](std::string_view line) {
    vpn_log_to(line, korvane::base::Result<std::filesystem::path>(std::filesystem::path(data_dir)));
  };
  auto platform = linux_tunnel::make_helper_platform(std::move(settings));
  // Requests are handled one after another in input order, and each answer is written before the
  // next line is read; end of input ends the driver with status 0.
  for (std::string line; std::getline(std::cin, line);) {
    // Blank lines get no answer line, so a reader cannot pair answers with input lines one to one.
    if (line.empty()) continue;
    auto request = korvane::base::json::parse_strict(line);
    Json answer;
    // A line that fails to parse, is not an object, or has no string "op" leaves op empty and
    // falls through to "unknown request".
    std::string op = request.ok() && request->is_object() && request->contains("op") && (*request)["op"].is_string()
                         ? (*request)["op"].get<std::string>()
                         : "";
    if (op == "start") {
      // A missing "config" field passes a null Json; whenever the config does not parse, the
      // answer is "bad config".
      auto config = parse_tunnel_config(request->value("config", Json()));
      if (!config) {
        answer = error("bad config");
      } else {
        auto r = run_here(platform->start(*config));
        // There are three outcomes: a failed start gives its error text, a start without a value
        // gives {"ok":null}, and a start with a value gives {"ok":value}.
        answer = !r.ok() ? error(r.error()) : !*r ? ok(nullptr) : ok(Json(**r));
      }
    } else if (op == "stop") {
      auto r = run_here(platform->stop());
      answer = r.ok() ? ok(nullptr) : error(r.error());
    } else if (op == "status") {
      auto r = run_here(platform->status());
      answer = r.ok() ? ok(vpn_status_json(*r)) : error(r.error());
    } else if (op == "runtime_status") {
      auto r = run_here(platform->runtime_status());
      answer = r.ok() ? ok(tunnel_runtime_status_json(*r)) : error(r.error());
    } else if (op == "is_available") {
      auto r = run_here(platform->is_available());
      answer = r.ok() ? ok(*r) : error(r.error());
    } else {
      answer = error("unknown request");
    }
    // std::endl flushes, so a test reading the pipe sees each answer at once and not only when the
    // driver exits.
    std::cout << korvane::base::json::dump(answer) << std::endl;
  }
  return 0;
}
