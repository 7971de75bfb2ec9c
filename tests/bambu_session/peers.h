#pragma once
// The peers of a printer session, started by the test itself on free loopback ports: mosquitto
// with a TLS listener for the session and a plain one for the fake printer, the fake printer,
// and a fake TLS broker for the cases mosquitto cannot produce.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/process.h"
#include "korvane-bambu/roots.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu::session_test {

namespace fs = std::filesystem;
using test::Child;
using test::Pki;

inline constexpr const char* kSerial = "01P00A391800001";
inline constexpr const char* kAccessCode = "5a7e-acc355";
inline constexpr const char* kPrinterUser = "printer";
inline constexpr const char* kPrinterPassword = "printer-pw";

// A program on PATH or in the system folders that PATH often leaves out (mosquitto is in sbin).
inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string search = (path && *path ? std::string(path) + ":" : std::string()) + "/usr/sbin:/usr/local/sbin:/sbin";
  auto found = korvane::base::find_program(name, search);
  if (found.path.empty()) return std::nullopt;
  return found.path;
}

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

inline bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

inline fs::path peer_script(std::string_view name) { return fs::path(KORVANE_SESSION_SOURCE_DIR) / name; }

// The test authority of one run: a root and a printer certificate naming kSerial.
struct World {
  Pki pki;
  fs::path root_key = pki.key("root", "P-256");
  fs::path leaf_key = pki.key("leaf", "P-256");
  fs::path root = pki.root("root", root_key, "/O=Korvane Test/CN=Test Root");
  fs::path leaf = pki.issue("leaf", leaf_key, std::string("/CN=") + kSerial, root, root_key,
                            "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                            "extendedKeyUsage = serverAuth");
  test::Bytes root_der = Pki::der(root);
  RootCerts roots() const { return {root_der}; }
};

// mosquitto with a password file (user bblp with the access code, and the printer's user), an
// ACL, a TLS listener and a plain one. Stopping and starting again keeps both ports.
class Mosquitto {
 public:
  Mosquitto(const World& world, const std::string& program) : program_(program) {
    tls_port_ = free_port();
    plain_port_ = free_port();
    const fs::path passwd = dir_.root() / "passwd";
    const auto passwd_tool = find_program("mosquitto_passwd");
    if (!passwd_tool) throw std::runtime_error("mosquitto_passwd not found");
    run_checked({*passwd_tool, "-b", "-c", passwd, "bblp", kAccessCode});
    run_checked({*passwd_tool, "-b", passwd, kPrinterUser, kPrinterPassword});
    test::write_text(dir_.root() / "acl",
                     "user bblp\ntopic read device/+/report\ntopic write device/+/request\n"
                     "user printer\ntopic readwrite device/#\n");
    conf_ = dir_.root() / "mosquitto.conf";
    test::write_text(conf_, "per_listener_settings false\nallow_anonymous false\npersistence false\n"
                            "password_file " + passwd.string() + "\nacl_file " + (dir_.root() / "acl").string() +
                            "\nuser root\nlog_dest file " + (dir_.root() / "mosquitto.log").string() +
                            "\nlistener " + std::to_string(tls_port_) + " 127.0.0.1\ncertfile " +
                            world.leaf.string() + "\nkeyfile " + world.leaf_key.string() +
                            "\nlistener " + std::to_string(plain_port_) + " 127.0.0.1\n");
    start();
  }

  void start() {
    child_.emplace(std::vector<std::string>{program_, "-c", conf_});
    for (int i = 0; i < 1000; ++i) {
      if (accepts(tls_port_) && accepts(plain_port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("mosquitto did not start:\n" + log());
  }
  void stop() { child_.reset(); }

  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t plain_port() const { return plain_port_; }
  const fs::path& dir() const { return dir_.root(); }
  std::string log() const {
    std::error_code ec;
    if (!fs::exists(dir_.root() / "mosquitto.log", ec)) return "";
    const auto bytes = test::read_file(dir_.root() / "mosquitto.log");
    return std::string(bytes.begin(), bytes.end());
  }

  // Publishes as the printer with the real command-line client.
  void publish_report(const std::string& payload) const { publish({"-m", payload}); }
  void publish_report_file(const fs::path& file) const { publish({"-f", file.string()}); }

 private:
  static void run_checked(const std::vector<std::string>& argv) {
    std::string output;
    if (test::run(argv, &output) != 0) throw std::runtime_error(argv[0] + " failed: " + output);
  }
  void publish(std::vector<std::string> message) const {
    const auto pub = find_program("mosquitto_pub");
    if (!pub) throw std::runtime_error("mosquitto_pub not found");
    std::vector<std::string> argv{*pub, "-h", "127.0.0.1", "-p", std::to_string(plain_port_), "-u", kPrinterUser,
                                  "-P", kPrinterPassword, "-t", std::string("device/") + kSerial + "/report"};
    argv.insert(argv.end(), message.begin(), message.end());
    run_checked(argv);
  }

  std::string program_;
  base::testing::TempTree dir_{"korvane-bambu"};
  fs::path conf_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t plain_port_ = 0;
  std::optional<Child> child_;
};

// A Python peer from this folder; its lines are read as the test needs them.
class PythonPeer {
 public:
  PythonPeer(std::string_view script, std::vector<std::string> args) : child_(argv(script, std::move(args))) {}

  // The next line that starts with `prefix` (earlier lines are skipped), without its line break.
  std::string wait_line(std::string_view prefix) {
    std::string seen;
    for (std::string line = child_.read_line(); !line.empty(); line = child_.read_line()) {
      if (line.back() == '\n') line.pop_back();
      if (line.starts_with(prefix)) return line;
      seen += line + '\n';
    }
    throw std::runtime_error("the peer ended before \"" + std::string(prefix) + "\":\n" + seen);
  }

 private:
  static std::vector<std::string> argv(std::string_view script, std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", "-u", peer_script(script).string()});
    return args;
  }
  Child child_;
};

}  // namespace korvane::bambu::session_test
