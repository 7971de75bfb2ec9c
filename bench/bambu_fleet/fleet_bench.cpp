// A fleet of printer sessions against one local mosquitto: opens one driver session per simulated
// printer, lets a publisher send every printer's partial reports at a fixed rate, and prints what
// a merged report costs this process in CPU, what a session costs in resident memory, and the
// broker's CPU over the same window beside it.
//
// Usage: korvane_bambu_fleet_bench [--sessions N] [--seconds S] [--rate R] [--up-timeout S] [--contexts C]
// (--contexts: session contexts, one per core when 0 or not given, as in the hub)
// Exit status: 0 when every session received reports in the window, 77 without mosquitto.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/log.h"
#include "bambu/startup.h"
#include "base/runtime.h"
#include "fleet_peers.h"
#include "korvane-bambu/driver.h"
#include "korvane-bambu/tls.h"
#include "proc_stats.h"

namespace korvane::bambu::fleet {
namespace {

namespace log = base::log;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;

struct Options {
  std::size_t sessions = 200;
  double seconds = 30;
  double rate = 2;  // reports per printer per second
  double up_timeout = 120;
  unsigned contexts = 0;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (name == "--sessions") {
        o.sessions = std::stoul(value);
      } else if (name == "--seconds") {
        o.seconds = std::stod(value);
      } else if (name == "--rate") {
        o.rate = std::stod(value);
      } else if (name == "--up-timeout") {
        o.up_timeout = std::stod(value);
      } else if (name == "--contexts") {
        o.contexts = static_cast<unsigned>(std::stoul(value));
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.sessions == 0 || o.seconds <= 0 || o.rate <= 0 || o.up_timeout <= 0) return std::nullopt;
  return o;
}

// What the main thread reads of a session, in one step under its lock. The publisher numbers
// each printer's reports in `layer_num`, so `count` is the number of the last report merged.
struct Reading {
  bool connected = false;
  std::optional<std::uint32_t> count;
  PrinterConnection connection = PrinterConnection::Online;
};

Reading read(const DriverHandle& handle) {
  std::lock_guard lock(handle.state->mutex);
  const ReportState& r = handle.state->report;
  return {handle.state->connected, r.layer ? std::optional(r.layer->current) : std::nullopt, r.connection};
}

bool up(const Reading& r) { return r.connected && r.count.has_value(); }

// How many times a session lost its connection so far, from the driver's own warnings.
std::size_t drops(const log::Capture& capture) {
  std::size_t n = 0;
  for (const log::Line& line : capture.lines())
    if (line.text.find("сессия с принтером прервана") != std::string::npos) ++n;
  return n;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string kib(double bytes) { return fmt::format("{:.1f} KiB", bytes / 1024); }
std::string mib(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1024 * 1024)); }

int run(const Options& o) {
  const auto mosquitto = find_program("mosquitto");
  if (!mosquitto || !find_program("mosquitto_passwd")) {
    fmt::print("skipped: mosquitto is not installed\n");
    return kSkipped;
  }
  const auto python = find_program("python3");
  if (!python) throw std::runtime_error("python3 not found");

  std::vector<std::string> serials;
  for (std::size_t i = 0; i < o.sessions; ++i) serials.push_back(fmt::format("01P00A39{:07d}", i + 1));

  const auto setup_start = Clock::now();
  FleetAuthority authority(serials);
  Broker broker(authority, serials.size(), *mosquitto);

  std::string serial_lines;
  for (const auto& serial : serials) serial_lines += serial + '\n';
  test::write_text(authority.dir() / "serials", serial_lines);
  const double publisher_lifetime = o.up_timeout + o.seconds + 60;
  Daemon publisher({*python, "-u", (fs::path(KORVANE_FLEET_SOURCE_DIR) / "publisher.py").string(), "--port",
                    std::to_string(broker.plain_port()), "--user", kPrinterUser, "--password", kPrinterPassword,
                    "--serials", (authority.dir() / "serials").string(), "--rate", fmt::format("{}", o.rate),
                    "--seconds", fmt::format("{}", publisher_lifetime)},
                   authority.dir() / "publisher.log");
  const auto publisher_log = [&] {
    const auto bytes = test::read_file(authority.dir() / "publisher.log");
    return std::string(bytes.begin(), bytes.end());
  };

  // The sessions' own lines stay out of the figures' way; warnings and errors still show.
  log::Config log_config;
  log_config.level = log::Level::Warn;
  log_config.to_stdout = false;
  log_config.to_stderr = true;
  log::init(log_config);
  const log::Capture warnings;

  // The run time's default contexts; the sessions go where the hub's connector puts them.
  base::Runtime runtime(0, 4, o.contexts);
  DriverSettings settings;
  settings.roots = authority.roots();
  // The TLS library's one-time set-up is the process's, not any session's.
  if (auto warm = tls_config_known(serials[0], settings.roots); !warm) throw std::runtime_error(warm.error());

  const std::size_t rss_before = self_rss();
  const auto broker_rss_before = process_rss(broker.pid());
  const auto connect_start = Clock::now();
  const auto connect = hub::bambu::session_connector(runtime, settings);
  std::vector<DriverHandle> handles;
  handles.reserve(serials.size());
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const SessionTarget target{fmt::format("127.0.0.1:{}", broker.tls_port(i)), serials[i], "X1C", kAccessCode};
    handles.push_back(connect(target));
  }

  std::vector<Reading> readings(handles.size());
  const auto read_all = [&] {
    for (std::size_t i = 0; i < handles.size(); ++i) readings[i] = read(handles[i]);
  };
  for (;;) {
    read_all();
    std::size_t ready = 0;
    for (const Reading& r : readings) ready += up(r) ? 1 : 0;
    if (ready == handles.size()) break;
    if (since(connect_start) > o.up_timeout || !broker.running() || !publisher.running()) {
      fmt::print(stderr, "only {} of {} sessions came up\n", ready, handles.size());
      std::size_t shown = 0;
      for (std::size_t i = 0; i < handles.size() && shown < 10; ++i) {
        if (up(readings[i])) continue;
        ++shown;
        fmt::print(stderr, "  {}: connected {}, connection {}, reports {}\n", serials[i], readings[i].connected,
                   debug_text(readings[i].connection), readings[i].count ? "yes" : "none");
      }
      fmt::print(stderr, "broker:\n{}\npublisher:\n{}\n", broker.log(), publisher_log());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double connect_seconds = since(connect_start);
  const std::size_t rss_up = self_rss();
  const auto broker_rss_up = process_rss(broker.pid());

  const std::size_t drops_before = drops(warnings);
  const CpuTime cpu_start = self_cpu();
  const auto broker_start = process_cpu(broker.pid());
  read_all();
  const std::vector<Reading> first = readings;
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  read_all();
  const CpuTime cpu_end = self_cpu();
  const auto broker_end = process_cpu(broker.pid());
  const double window = since(window_start);
  const std::size_t rss_end = self_rss();
  const std::size_t window_drops = drops(warnings) - drops_before;

  std::uint64_t reports = 0;
  std::vector<std::string> silent;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const std::uint32_t before = first[i].count.value_or(0);
    const std::uint32_t after = readings[i].count.value_or(0);
    if (after <= before) {
      silent.push_back(serials[i]);
    } else {
      reports += after - before;
    }
  }
  const bool peers_alive = broker.running() && publisher.running();

  handles.clear();
  runtime.shutdown();

  const double n = static_cast<double>(serials.size());
  const CpuTime cpu = cpu_end - cpu_start;
  fmt::print("sessions                 {}\n", serials.size());
  fmt::print("set-up                   {:.1f} s (certificates and broker), all sessions up after {:.2f} s\n",
             std::chrono::duration<double>(connect_start - setup_start).count(), connect_seconds);
  fmt::print("window                   {:.2f} s\n", window);
  fmt::print("session contexts         {} (one thread each)\n", runtime.session_contexts());
  fmt::print("reports merged           {} (publisher rate {:.1f}/s)\n", reports, n * o.rate);
  // A dropped session misses what came while it reconnected, so the count above is then too high.
  fmt::print("connections lost         {} in the window{}\n", window_drops,
             window_drops > 0 ? " (reports merged is an upper bound)" : "");
  fmt::print("driver CPU               {:.3f} s (user {:.3f} s, sys {:.3f} s)\n", cpu.total(), cpu.user, cpu.sys);
  if (reports > 0) {
    fmt::print("driver CPU per report    {:.1f} us\n", cpu.total() / static_cast<double>(reports) * 1e6);
  }
  fmt::print("driver RSS per session   {} (before {}, all up {}; after the window {} per session)\n",
             kib((static_cast<double>(rss_up) - static_cast<double>(rss_before)) / n), mib(static_cast<double>(rss_before)),
             mib(static_cast<double>(rss_up)), kib((static_cast<double>(rss_end) - static_cast<double>(rss_before)) / n));
  if (broker_start && broker_end) {
    const CpuTime b = *broker_end - *broker_start;
    fmt::print("broker CPU               {:.3f} s (user {:.3f} s, sys {:.3f} s)\n", b.total(), b.user, b.sys);
    if (reports > 0) {
      fmt::print("broker CPU per report    {:.1f} us\n", b.total() / static_cast<double>(reports) * 1e6);
    }
    if (b.total() > 0) {
      fmt::print("driver CPU / broker CPU  {:.2f}\n", cpu.total() / b.total());
    } else {
      fmt::print("driver CPU / broker CPU  n/a (the broker used no measurable CPU)\n");
    }
  }
  if (broker_rss_before && broker_rss_up) {
    fmt::print("broker RSS per session   {}\n",
               kib((static_cast<double>(*broker_rss_up) - static_cast<double>(*broker_rss_before)) / n));
  }

  if (!peers_alive) {
    fmt::print(stderr, "a peer ended during the window\nbroker:\n{}\npublisher:\n{}\n", broker.log(), publisher_log());
    return 1;
  }
  if (!silent.empty()) {
    fmt::print(stderr, "{} sessions received no report in the window, first {}\n", silent.size(), silent.front());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace korvane::bambu::fleet

int main(int argc, char** argv) {
  const auto options = korvane::bambu::fleet::parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: {} [--sessions N] [--seconds S] [--rate R] [--up-timeout S] [--contexts C]\n", argv[0]);
    return 2;
  }
  try {
    return korvane::bambu::fleet::run(*options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "fleet benchmark failed: {}\n", e.what());
    return 1;
  }
}
