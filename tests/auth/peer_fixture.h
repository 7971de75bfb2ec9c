#pragma once
// The identity stand-in (identity_stub.py over HTTPS on 127.0.0.1 with a per-run test authority)
// and a sign-in stack on it with a manual clock, shared by the sign-in peer tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_support.h"
#include "net/peer_support.h"
#include "platform/data_protection.h"
#include "plugins/auth/identity.h"
#include "plugins/auth/rotation.h"

namespace korvane::plugins::auth::stand_in {

using base::json::Json;
using namespace std::chrono_literals;
inline constexpr const char* kClient = "korvanetestclient0000000000000000000000a";

inline net::testing::TestPki& pki() {
  static net::testing::TestPki p;
  return p;
}

// identity_stub.py on a port of its own, stopped with the object.
class Stub {
 public:
  Stub() {
    // Everything the child needs is made before the fork: a child of a process with threads may
    // not allocate (another thread may have held the allocator's lock at the fork).
    const std::string cert = pki().cert("good");
    const std::string key = pki().key("good");
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipefd[1], 1);
      ::execlp("python3", "python3", KORVANE_AUTH_STUB, cert.c_str(), key.c_str(), kClient, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string line;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipefd[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Stub() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  std::string origin() const { return fmt::format("https://127.0.0.1:{}", port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Peer {
  // The authority exists before the engine's first TLS set-up.
  struct PkiFirst {
    PkiFirst() { EXPECT_TRUE(pki().ok()); }
  } pki_first;
  net::testing::Engine engine;
  base::testing::TempTree tree;
  Stub stub;
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  base::ManualClock clock;
  std::shared_ptr<TokenStore> store;
  std::unique_ptr<Identity> identity;
  RefreshGate gate{engine.rt.executor()};

  explicit Peer(std::string origin = "") {
    clock.set_wall(std::chrono::system_clock::now());
    auto sink = [this](std::string_view l) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(l);
    };
    store = std::make_shared<TokenStore>(
        tree.root() / "auth", platform::make_data_protection({platform::make_file_key_store(tree.root() / "k.key")}),
        sink);
    IdentitySettings s;
    s.origin = origin.empty() ? stub.origin() : origin;
    s.client_id = kClient;
    s.ca_file = pki().ca();
    s.token_timeout = 5s;
    s.flow_timeout = 5s;
    identity = std::make_unique<Identity>(s, engine.client, store, sink, clock);
  }

  Json control(const std::string& what, const Json& body = nullptr, const Stub* at = nullptr) {
    net::Request r;
    r.url = *base::parse_url((at ? at : &stub)->origin() + "/_test/" + what);
    if (!body.is_null()) {
      r.method = "POST";
      r.body = body.dump();
    }
    r.options.ca_file = pki().ca();
    auto sent = engine.send(std::move(r));
    EXPECT_TRUE(sent.ok()) << sent.error.message;
    if (!sent.ok()) return nullptr;
    return Json::parse(engine.run(net::testing::body_text(*sent.response)));
  }
  void script(const std::string& path, Json responses, const Stub* at = nullptr) {
    control("script", Json{{"path", path}, {"responses", std::move(responses)}}, at);
  }
  Json requests(const Stub* at = nullptr) { return control("requests", nullptr, at); }
  std::string code_for(const std::string& verifier) {
    return control("mint_code", Json{{"code_challenge", code_challenge(verifier)}})["code"];
  }
  bool saw(std::string_view line) {
    std::lock_guard lock(lines_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    return engine.run(std::move(op));
  }
};

}  // namespace korvane::plugins::auth::stand_in
