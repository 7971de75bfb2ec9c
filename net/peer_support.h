#pragma once
// Shared by the engine's peer tests: the loopback test server, a test authority made per run with
// the openssl command line, a listener that never answers, and a way to run a coroutine to its
// end from a test.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "net/client.h"

namespace korvane::net::testing {

namespace asio = boost::asio;

using base::testing::run_tool;

// net/test_server.py, stopped when this object goes away; with a certificate it speaks TLS.
class TestServer {
 public:
  explicit TestServer(const std::string& name, const std::string& cert = "", const std::string& key = "")
      : child_({"python3", KORVANE_NET_TEST_SERVER, name, cert, key}) {}
  int port() const { return child_.port(); }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
  }
  TestServer& tls() {
    tls_ = true;
    return *this;
  }

 private:
  base::testing::ListeningChild child_;
  bool tls_ = false;
};

// A per-run authority and two server certificates it signed: one for localhost and 127.0.0.1,
// one for another name only.
class TestPki {
 public:
  TestPki() {
    auto p = [&](const char* f) { return (tree_.root() / f).string(); };
    auto ext = tree_.write("ext.cnf",
                           "[good]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                           "[wrong]\nsubjectAltName=DNS:wrong.korvane.test\n");
    ok_ = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Korvane Test CA"}) == 0;
    for (const char* leaf : {"good", "wrong"}) {
      const std::string key = p(leaf) + ".key", csr = p(leaf) + ".csr", pem = p(leaf) + ".pem";
      ok_ = ok_ &&
            run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                      "-out", csr, "-subj", std::string("/CN=") + leaf}) == 0 &&
            run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
                      "-days", "2", "-extfile", ext.string(), "-extensions", leaf, "-out", pem}) == 0;
    }
  }
  bool ok() const { return ok_; }
  std::string ca() const { return (tree_.root() / "ca.pem").string(); }
  std::string cert(const char* leaf) const { return (tree_.root() / (std::string(leaf) + ".pem")).string(); }
  std::string key(const char* leaf) const { return (tree_.root() / (std::string(leaf) + ".key")).string(); }

 private:
  base::testing::TempTree tree_;
  bool ok_ = false;
};

// Listens on loopback and never accepts: connections complete in the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether somebody has connected (the connection waiting first is taken and closed).
  bool connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nobody listens on: bound, learnt and closed again.
inline int closed_port() {
  SilentListener l;
  return l.port();
}

// A request body fed by the test: pieces, then the end or a failure; between them it pauses.
class ScriptedSource final : public BodySource {
 public:
  void push(std::string piece) { deliver([&] { pieces_.push_back(std::move(piece)); }); }
  void end() { deliver([&] { ended_ = true; }); }
  void fail(std::string text) { deliver([&] { failure_ = std::move(text); }); }
  bool detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  std::size_t pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

  Read read(char* buffer, std::size_t capacity, std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    if (!pieces_.empty()) {
      auto& front = pieces_.front();
      const std::size_t k = std::min(capacity, front.size());
      std::memcpy(buffer, front.data(), k);
      front.erase(0, k);
      if (front.empty()) pieces_.erase(pieces_.begin());
      return Read{Read::Kind::Data, k};
    }
    if (!failure_.empty()) return Read{Read::Kind::Fail};
    if (ended_) return Read{Read::Kind::End};
    ++pauses_;
    wake_ = std::move(wake);
    return Read{Read::Kind::Pause};
  }
  std::string failure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  void detach() override {
    std::lock_guard lock(mutex_);
    detached_ = true;
    wake_ = nullptr;
  }

 private:
  template <typename F>
  void deliver(F change) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      change();
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;
  bool ended_ = false;
  bool detached_ = false;
  std::size_t pauses_ = 0;
  std::string failure_;
  std::function<void()> wake_;
};

struct Engine {
  base::Runtime rt{2, 2};
  std::shared_ptr<Client> client = *Client::create(rt.executor());
  ~Engine() {
    client.reset();
    rt.shutdown();
  }

  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no result within " << limit.count() << " s";
      std::abort();
    }
    return f.get();
  }

  SendResult send(Request r) { return run(client->send(std::move(r))); }
};

inline Request get(const std::string& url) {
  Request r;
  r.url = *base::parse_url(url);
  return r;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The whole body as text, or the error message with "error: " before it.
inline asio::awaitable<std::string> body_text(Response& r) {
  std::string out;
  for (;;) {
    auto piece = co_await r.next();
    if (piece.kind == Piece::Kind::Error) co_return "error: " + piece.error->message;
    if (piece.kind == Piece::Kind::End) co_return out;
    out.append(piece.data.begin(), piece.data.end());
  }
}

}  // namespace korvane::net::testing
