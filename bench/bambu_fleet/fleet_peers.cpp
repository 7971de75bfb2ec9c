/*
 * Starts the local peers of the fleet benchmark and keeps them under the benchmark's control.
 * FleetAuthority builds a root and one leaf certificate per serial, issuing all leaves after the
 * first in parallel openssl runs. Broker then takes those leaf paths, writes a mosquitto password
 * file, ACL and config with one TLS listener per printer plus a plain listener on ports from
 * free_ports, and starts mosquitto as a Daemon. Daemon forks the child, ties it to the parent's
 * death and reaps it in running() or stop(). The authority must be built before the broker, which
 * reads its leaf paths.
 */
#include "fleet_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace korvane::bambu::fleet {

namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Turns a nonzero result from test::run into an exception carrying the tool's captured output, so
// a failing mosquitto_passwd stops the Broker constructor with its reason.
void run_checked(const std::vector<std::string>& argv) {
  std::string output;
  if (test::run(argv, &output) != 0) throw std::runtime_error(argv[0] + " failed: " + output);
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The sbin folders come after PATH, so a copy on PATH wins; with PATH unset or empty only those
  // three are searched. Example: PATH "/usr/bin" gives "/usr/bin:/usr/sbin:/usr/local/sbin:/sbin".
  const std::string search = (path && *path ? std::string(path) + ":" : std::string()) + "/usr/sbin:/usr/local/sbin:/sbin";
  auto found = korvane::base::find_program(name, search);
  if (found.path.empty()) return std::nullopt;
  return found.path;
}

Daemon::Daemon(const std::vector<std::string>& argv, const fs::path& log) {
  // Everything the child touches is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers refer to the caller's strings, and execv wants the array ended by a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  // Recorded before the fork so the child can tell whether its parent died before the death signal
  // was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent exited between fork and prctl, no SIGTERM would ever come; the child has then
    // been reparented, so it quits rather than run unsupervised.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // Setup failures exit with 127, the same status as a failed execv, so running() and stop() see
    // 127 for any of them.
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Daemon::~Daemon() { stop(); }

// Polls without blocking; 0 from waitpid means still alive. Once reaped, pid_ becomes -1, so later
// calls return false and stop() only returns the saved status.
bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

// Can be called any number of times; the destructor calls it too. A child that dies of the SIGTERM
// itself reports -1, since only a normal exit yields a status.
int Daemon::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return status_;
}

// Binding to port 0 lets the kernel pick an unused port; keeping every socket open until all are
// picked stops it from handing out the same port twice. Every socket is closed before returning,
// leaving the ports free for the caller to bind.
std::vector<std::uint16_t> free_ports(std::size_t count) {
  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  const auto release = [&held] {
    for (const int fd : held) ::close(fd);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Sockets opened so far are closed before throwing; a count of 0 returns an empty vector.
      if (fd >= 0) ::close(fd);
      release();
      throw std::runtime_error("no free loopback port");
    }
    held.push_back(fd);
    ports.push_back(ntohs(address.sin_port));
  }
  release();
  return ports;
}

FleetAuthority::FleetAuthority(const std::vector<std::string>& serials) {
  if (serials.empty()) throw std::runtime_error("no serials");
  root_key_ = pki_.key("root", "P-256");
  root_ = pki_.root("root", root_key_, "/O=Korvane Test/CN=Fleet Root");
  leaf_key_ = pki_.key("leaf", "P-256");
  root_der_ = test::Pki::der(root_);
  // The first leaf also leaves its request and extension file behind; every other leaf is the
  // same request issued under another subject, a few openssl runs at a time.
  leaves_.resize(serials.size());
  leaves_[0] = pki_.issue("leaf-0", leaf_key_, "/CN=" + serials[0], root_, root_key_,
                          "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                          "extendedKeyUsage = serverAuth");
  const fs::path csr = pki_.path("leaf-0.csr");
  const fs::path ext = pki_.path("leaf-0.ext");
  // All paths are set before any thread starts, so workers only write files and never change the
  // vector.
  for (std::size_t i = 1; i < serials.size(); ++i) leaves_[i] = pki_.path("leaf-" + std::to_string(i) + ".pem");

  std::mutex mutex;
  std::size_t next = 1;
  std::exception_ptr failure;
  // The shared counter hands out each index from 1 to n-1 exactly once; after a failure no new
  // index is taken, though runs in progress finish. With three serials, indices 1 and 2 go out,
  // then next is 3 and every worker returns.
  const auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next >= serials.size() || failure) return;
        i = next++;
      }
      try {
        test::openssl({"x509", "-req", "-in", csr, "-subj", "/CN=" + serials[i], "-CA", root_, "-CAkey",
                       root_key_, "-set_serial", std::to_string(1000 + i), "-days", "30", "-sha256",
                       "-extfile", ext, "-extensions", "ext", "-out", leaves_[i]});
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  // hardware_concurrency may report 0, hence the lower bound; workers beyond the number of leaves
  // return at once.
  const unsigned parallel = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned t = 0; t < parallel; ++t) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  // Rethrown only after every join, since the workers use this frame's locals.
  if (failure) std::rethrow_exception(failure);
}

Broker::Broker(const FleetAuthority& authority, std::size_t printers, const std::string& program) {
  const auto passwd_tool = find_program("mosquitto_passwd");
  if (!passwd_tool) throw std::runtime_error("mosquitto_passwd not found");
  const fs::path passwd = dir_.root() / "passwd";
  // -c creates the file, so this call must come first; the next one adds the publisher's user to
  // it.
  run_checked({*passwd_tool, "-b", "-c", passwd, "bblp", kAccessCode});
  run_checked({*passwd_tool, "-b", passwd, kPrinterUser, kPrinterPassword});
  test::write_text(dir_.root() / "acl",
                   "user bblp\ntopic read device/+/report\ntopic write device/+/request\n"
                   "user printer\ntopic readwrite device/#\n");

  // One port more than printers: the last becomes the plain listener and the rest map in order to
  // TLS listener i with leaf i. With 2 printers, ports a, b, c give tls a, b and plain c.
  std::vector<std::uint16_t> ports = free_ports(printers + 1);
  plain_port_ = ports.back();
  ports.pop_back();
  tls_ports_ = std::move(ports);

  // With per_listener_settings false the password file and ACL apply to every listener.
  std::string conf = "per_listener_settings false\nallow_anonymous false\npersistence false\n"
                     "password_file " + passwd.string() + "\nacl_file " + (dir_.root() / "acl").string() +
                     "\nuser root\nlog_dest file " + (dir_.root() / "mosquitto.log").string() + "\n";
  for (std::size_t i = 0; i < printers; ++i) {
    // leaf(i) uses at(), so an authority with fewer leaves than printers throws here.
    conf += "listener " + std::to_string(tls_ports_[i]) + " 127.0.0.1\ncertfile " + authority.leaf(i).string() +
            "\nkeyfile " + authority.leaf_key().string() + "\n";
  }
  // Last, so that once it accepts every listener before it is bound too.
  conf += "listener " + std::to_string(plain_port_) + " 127.0.0.1\n";
  const fs::path conf_file = dir_.root() / "mosquitto.conf";
  test::write_text(conf_file, conf);

  daemon_.emplace(std::vector<std::string>{program, "-c", conf_file.string()}, dir_.root() / "mosquitto.out");
  // Waits up to 2000 × 10 ms, about 20 s, and gives up early once the child has exited; either way
  // it throws with both logs.
  for (int i = 0; i < 2000; ++i) {
    if (accepts(plain_port_)) return;
    if (!daemon_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("mosquitto did not start:\n" + log());
}

// The child's own output first, then mosquitto's log file; missing files are skipped, so the text
// can be empty.
std::string Broker::log() const {
  std::string text;
  for (const char* name : {"mosquitto.out", "mosquitto.log"}) {
    std::error_code ec;
    const fs::path file = dir_.root() / name;
    if (!fs::exists(file, ec)) continue;
    const auto bytes = test::read_file(file);
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

}  // namespace korvane::bambu::fleet
