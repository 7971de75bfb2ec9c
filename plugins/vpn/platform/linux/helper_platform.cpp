/*
 * Runs the unprivileged side of the helper link. HelperPlatform turns each VpnPlatform operation
 * into a JSON request with a fresh id and op. A Connection owns the spawned helper, its socket and
 * a reader thread that matches answers to waiting requests by id; requests are sent under the
 * platform's mutex, and answers arrive on the reader thread and complete a one-shot waiter. When
 * the channel closes, the reader reaps the helper, picks one end reason from its exit status and
 * fails every pending request with it; the next call then spawns a new helper.
 */
#include "plugins/vpn/platform/linux/helper_platform.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/json.h"
#include "base/utf8.h"
#include "plugins/vpn/platform/linux/fd.h"
#include "plugins/vpn/platform/linux/helper_protocol.h"

extern char** environ;

namespace korvane::plugins::vpn::linux_tunnel {

namespace asio = boost::asio;
using base::json::Json;

namespace {

using Answer = base::Result<Json>;
using Waiter = base::OneShot<Answer>;

constexpr const char* kHelperEnded = "The VPN helper ended unexpectedly";

// The first `count` characters (whole code points) of a text.
std::string first_chars(std::string_view text, std::size_t count) {
  // Counts code points, not bytes: a zero step from next_code_point still advances one byte, so a
  // bad sequence cannot stall the loop. An ASCII key cut at 20 characters gives its first 20
  // bytes.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < text.size(); ++i) {
    std::uint32_t cp = 0;
    std::size_t len = base::next_code_point(text, at, cp);
    at += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, at));
}

std::string user_refused(const std::filesystem::path& helper) {
  return fmt::format("Failed to start the VPN helper {}: {}", helper.string(), kUserRefused);
}

// One running helper and the requests waiting for its answers.
class Connection {
 public:
  Connection(Fd socket, pid_t pid, std::filesystem::path helper, std::function<void(std::string_view)> log)
      : socket_(std::move(socket)), pid_(pid), helper_(std::move(helper)), log_(std::move(log)) {
    // The reader thread is started in the body, after every member it reads has been initialised,
    // and runs until the channel closes.
    reader_ = std::thread([this] { read(); });
  }
  ~Connection() {
    // The helper sees the end of the channel, takes its tunnel down and exits.
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  bool alive() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }
  const std::filesystem::path& helper() const { return helper_; }

  // The reason when the request did not go (the helper is gone, or the send was refused); the
  // waiter is then not registered.
  base::Status send(std::uint64_t id, const Json& request, std::shared_ptr<Waiter> waiter) {
    std::unique_lock lock(mutex_);
    // closed_ and pending_ share the lock the reader takes when it ends. A request either sees
    // closed_ here, or is registered before the reader swaps pending_ out, in which case the
    // reader fails it.
    if (closed_) return base::err(end_reason_);
    // The waiter is registered before the send, so an answer that arrives at once can find it.
    pending_[id] = std::move(waiter);
    if (auto sent = send_helper_message(socket_.get(), base::json::dump(request)); !sent.ok()) {
      pending_.erase(id);
      // A helper that refused this user has already gone: its reason, not the broken socket.
      if (ended_.wait_for(lock, std::chrono::seconds(2), [this] { return closed_; }) && end_reason_ != kHelperEnded) {
        return base::err(end_reason_);
      }
      return base::err(fmt::format("Failed to send to the VPN helper: {}", sent.error()));
    }
    return {};
  }

 private:
  void read() {
    HelperReader reader(socket_.get());
    for (;;) {
      auto m = reader.next();
      // Closed or Failed ends the loop; other kinds of message, unparsable JSON and non-objects
      // are skipped.
      if (m.kind == HelperMessage::Kind::Closed || m.kind == HelperMessage::Kind::Failed) break;
      if (m.kind != HelperMessage::Kind::Message) continue;
      auto parsed = base::json::parse_strict(m.bytes);
      if (!parsed.ok() || !parsed->is_object()) continue;
      const Json& message = *parsed;
      // A message with a string "log" field is a log line for the plugin, not an answer.
      if (auto log = message.find("log"); log != message.end() && log->is_string()) {
        log_(log->get_ref<const std::string&>());
        continue;
      }
      auto id = message.find("id");
      if (id == message.end() || !id->is_number_unsigned()) continue;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id->get<std::uint64_t>());
        // An id with no waiter, because it was already answered or never sent, is ignored.
        if (it == pending_.end()) continue;
        waiter = std::move(it->second);
        pending_.erase(it);
      }
      // A string "error" takes precedence over "ok"; an answer with neither becomes the generic
      // ended error.
      if (auto error = message.find("error"); error != message.end() && error->is_string()) {
        waiter->set(base::err(error->get<std::string>()));
      } else if (auto ok = message.find("ok"); ok != message.end()) {
        waiter->set(Answer(*ok));
      } else {
        waiter->set(base::err(kHelperEnded));
      }
    }
    // How it ended decides what the waiting requests are told.
    int status = 0;
    // Retries only on EINTR. Reaping the helper here gives its status, which decides the reason.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code kExitUserRefused means the helper turned this user away; any other end, including
    // death by a signal, gives kHelperEnded.
    std::string reason = WIFEXITED(status) && WEXITSTATUS(status) == kExitUserRefused ? user_refused(helper_)
                                                                                        : std::string(kHelperEnded);
    std::map<std::uint64_t, std::shared_ptr<Waiter>> pending;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      end_reason_ = reason;
      // Waiters are taken out under the lock and failed after it is released.
      pending.swap(pending_);
    }
    // Wakes a send that is waiting to learn the end reason.
    ended_.notify_all();
    for (auto& [id, waiter] : pending) waiter->set(base::err(reason));
  }

  Fd socket_;
  pid_t pid_;
  std::filesystem::path helper_;
  std::function<void(std::string_view)> log_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::string end_reason_ = kHelperEnded;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_;
  std::thread reader_;
};

base::Result<std::unique_ptr<Connection>> spawn_helper(const std::filesystem::path& helper,
                                                       std::function<void(std::string_view)> log) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries. SOCK_CLOEXEC keeps both ends out of other children,
  // and the dup2 below hands the helper its end at kHelperSocketFd.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::err(fmt::format("Failed to start the VPN helper: {}", std::strerror(errno)));
  }
  Fd ours(pair[0]), theirs(pair[1]);
  // Credentials ride on every message from the first one on.
  (void)enable_credentials(ours.get());
  (void)enable_credentials(theirs.get());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), kHelperSocketFd);
  // Nothing else of this process reaches the helper.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocketFd + 1);
  // The child starts with no blocked signals, and with SIGPIPE, SIGTERM, SIGINT, SIGHUP and
  // SIGCHLD at their default actions, whatever this process set for them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = helper.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // The helper gets this process's whole environment; argv holds only the path.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // Mode 0750, group korvane-vpn: exec refuses everyone else.
  if (rc == EACCES) return base::err(user_refused(helper));
  if (rc != 0) return base::err(fmt::format("Failed to start the VPN helper {}: {}", path, std::strerror(rc)));
  // theirs is closed when this function returns, so the helper holds the only other end and its
  // exit is seen by the reader as the channel closing.
  return std::make_unique<Connection>(std::move(ours), pid, helper, std::move(log));
}

class HelperPlatform final : public VpnPlatform {
 public:
  explicit HelperPlatform(HelperPlatformSettings settings) : settings_(std::move(settings)) {
    // A missing log callback is replaced with one that drops lines, so log() and the Connection
    // can call it unconditionally.
    if (!settings_.log) settings_.log = [](std::string_view) {};
  }
  ~HelperPlatform() override {
    // Taking the lock waits for any call that is spawning or sending; dropping the connection then
    // ends the helper.
    std::lock_guard lock(mutex_);
    connection_.reset();
  }

  asio::awaitable<StartResult> start(TunnelConfig config) override {
    log("[vpn] ===== VPN START =====");
    // Only the first 20 characters of the server key are logged.
    log(fmt::format("[vpn] Config: endpoint={}, address={}, allowed_ips={}, pubkey={}...", config.endpoint,
                    config.address, config.allowed_ips, first_chars(config.server_pubkey, 20)));
    // Status is checked first. If the tunnel is already connected, start returns an empty optional
    // without loading the key.
    auto running = co_await call("status", Json::object());
    if (!running.ok()) co_return std::move(running).take_error();
    if (parse_vpn_status(*running) == VpnStatus::connected()) {
      log("[vpn] Already running, skipping");
      co_return std::optional<std::vector<std::string>>();
    }
    // No key loader counts as no key, which leads to the "No private key" error below.
    auto key = settings_.load_private_key ? settings_.load_private_key()
                                          : base::Result<std::optional<std::string>>(std::optional<std::string>());
    if (!key.ok()) co_return std::move(key).take_error();
    if (!*key) co_return base::err("No private key found. Generate keys first.");
    log(fmt::format("[vpn] Private key loaded ({} bytes base64)", (*key)->size()));
    Json args = Json::object();
    args["config"] = tunnel_config_json(config);
    args["private_key"] = std::move(**key);
    auto answer = co_await call("start", std::move(args));
    if (!answer.ok()) co_return std::move(answer).take_error();
    // A null answer gives an empty optional. An array gives its string items, dropping the rest;
    // any other shape gives an empty list.
    if (answer->is_null()) co_return std::optional<std::vector<std::string>>();
    std::vector<std::string> added;
    if (answer->is_array()) {
      for (const auto& item : *answer) {
        if (item.is_string()) added.push_back(item.get<std::string>());
      }
    }
    co_return std::optional<std::vector<std::string>>(std::move(added));
  }

  asio::awaitable<base::Status> stop() override {
    auto answer = co_await call("stop", Json::object());
    if (!answer.ok()) co_return std::move(answer).take_error();
    co_return base::Status();
  }

  asio::awaitable<base::Result<VpnStatus>> status() override {
    auto answer = co_await call("status", Json::object());
    if (!answer.ok()) co_return std::move(answer).take_error();
    auto status = parse_vpn_status(*answer);
    if (!status) co_return base::err(kHelperEnded);
    co_return *status;
  }

  asio::awaitable<base::Result<TunnelRuntimeStatus>> runtime_status() override {
    auto answer = co_await call("runtime_status", Json::object());
    if (!answer.ok()) co_return std::move(answer).take_error();
    auto status = parse_tunnel_runtime_status(*answer);
    if (!status) co_return base::err(kHelperEnded);
    co_return *status;
  }

  asio::awaitable<base::Result<bool>> is_available() override {
    auto answer = co_await call("is_available", Json::object());
    if (!answer.ok()) co_return std::move(answer).take_error();
    if (!answer->is_boolean()) co_return base::err(kHelperEnded);
    co_return answer->get<bool>();
  }

 private:
  void log(std::string_view line) { settings_.log(line); }

  asio::awaitable<Answer> call(std::string op, Json request) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      // A missing or closed connection is replaced here, under the lock, so concurrent calls spawn
      // only one helper between them.
      if (!connection_ || !connection_->alive()) {
        connection_.reset();
        auto spawned = spawn_helper(settings_.helper, settings_.log);
        if (!spawned.ok()) co_return std::move(spawned).take_error();
        connection_ = std::move(*spawned);
      }
      // Ids keep rising for the platform's lifetime, even across helpers, so a late answer cannot
      // match a newer request.
      std::uint64_t id = next_id_++;
      request["id"] = id;
      request["op"] = op;
      if (auto sent = connection_->send(id, request, waiter); !sent.ok()) co_return std::move(sent).take_error();
    }
    // The lock is released before waiting, so other calls can proceed; a channel that closes
    // during the wait becomes the generic ended error.
    try {
      co_return co_await waiter->wait();
    } catch (const base::ChannelClosed&) {
      co_return base::err(kHelperEnded);
    }
  }

  HelperPlatformSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 1;
};

}  // namespace

std::filesystem::path HelperPlatformSettings::default_helper_path() {
  std::error_code ec;
  // A helper beside the running executable wins; if the readlink fails or no file is there, the
  // build-time path is used.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kHelperName;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return KORVANE_VPN_HELPER_BUILD_PATH;
}

std::shared_ptr<VpnPlatform> make_helper_platform(HelperPlatformSettings settings) {
  return std::make_shared<HelperPlatform>(std::move(settings));
}

}  // namespace korvane::plugins::vpn::linux_tunnel
