#pragma once
// The peers of the fleet benchmark, all on 127.0.0.1 and all started by the benchmark itself: a
// per-run test authority with one printer certificate per serial, one mosquitto with one TLS
// listener per printer (a session insists that the certificate names its serial, and mosquitto
// serves one certificate per listener) plus a plain listener for the publisher, and the
// publisher that stands in for the printers.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane-bambu/roots.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu::fleet {

namespace fs = std::filesystem;

inline constexpr const char* kAccessCode = "f1ee7-acc355";
inline constexpr const char* kPrinterUser = "printer";
inline constexpr const char* kPrinterPassword = "printer-pw";

// A program on PATH or in the system folders that PATH often leaves out (mosquitto is in sbin).
std::optional<std::string> find_program(const std::string& name);

// A long-lived child process: standard input from /dev/null, its output into `log`. It gets
// SIGTERM when this object goes and also when the benchmark dies, so nothing outlives a run.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const fs::path& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended.
  bool running();
  // SIGTERM and wait; the exit status, -1 when it did not exit normally.
  int stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// `count` distinct free loopback ports, all held at once while they are picked.
std::vector<std::uint16_t> free_ports(std::size_t count);

// The test authority of one run: a root and, for every serial, a leaf whose CN is that serial.
// The leaves share one key; only their names differ.
class FleetAuthority {
 public:
  explicit FleetAuthority(const std::vector<std::string>& serials);

  RootCerts roots() const { return {root_der_}; }
  const fs::path& leaf(std::size_t i) const { return leaves_.at(i); }
  const fs::path& leaf_key() const { return leaf_key_; }
  const fs::path& dir() const { return pki_.dir(); }

 private:
  test::Pki pki_;
  fs::path root_key_;
  fs::path root_;
  fs::path leaf_key_;
  std::vector<fs::path> leaves_;
  test::Bytes root_der_;
};

// mosquitto with a password file (bblp with the access code, and the publisher's user), an ACL,
// one TLS listener per leaf of the authority and one plain listener.
class Broker {
 public:
  Broker(const FleetAuthority& authority, std::size_t printers, const std::string& program);

  std::uint16_t tls_port(std::size_t i) const { return tls_ports_.at(i); }
  std::uint16_t plain_port() const { return plain_port_; }
  pid_t pid() const { return daemon_->pid(); }
  bool running() { return daemon_->running(); }
  std::string log() const;

 private:
  base::testing::TempTree dir_{"korvane-bambu"};
  std::vector<std::uint16_t> tls_ports_;
  std::uint16_t plain_port_ = 0;
  std::optional<Daemon> daemon_;
};

}  // namespace korvane::bambu::fleet
