/*
 * Test scaffolding: RecordingSink stores what the application delivers to the page, Harness wires
 * a runtime, a queued main thread and an App to such a sink and turns commands into awaited
 * replies, and PyServer runs a local HTTP server as a child process. A test adds plugins, calls
 * setup once, then issues calls and inspects copies taken from the sink.
 */
#pragma once
// Shared by this folder's tests: an application with a recording page, calls that wait for
// their reply, a Python HTTP server started per test, and runs of command-line tools.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "shell/runtime/app.h"
#include "shell/runtime/test_support.h"

namespace korvane::shell::plugins::testing {

// Every access to the two vectors holds m, and readers get copies, so they never hold a vector
// while a delivery appends to it.
struct RecordingSink : PageSink {
  void deliver_event(const std::string& e, const std::string& p) override {
    std::lock_guard lock(m);
    events.emplace_back(e, Json::parse(p));
  }
  void deliver_channel(std::uint64_t id, const std::string& msg) override {
    std::lock_guard lock(m);
    channel.emplace_back(id, Json::parse(msg));
  }
  std::vector<std::pair<std::string, Json>> events_copy() {
    std::lock_guard lock(m);
    return events;
  }
  std::vector<std::pair<std::uint64_t, Json>> channel_copy() {
    std::lock_guard lock(m);
    return channel;
  }
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::uint64_t, Json>> channel;
};

struct Harness {
  // Declared first, so it is built before main and app; the destructor shuts it down while app and
  // the sink still exist, since members are destroyed only after the destructor body.
  base::Runtime rt{2, 2};
  QueueMainThread main;
  App app{rt, main};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  Harness() { app.set_page_sink(sink); }
  ~Harness() { rt.shutdown(); }

  void add(std::shared_ptr<Plugin> p) { app.register_plugin(std::move(p)); }
  // ASSERT_TRUE inside a void method only returns from this method; the calling test goes on with
  // the failure recorded.
  void setup() {
    auto st = app.setup_plugins();
    ASSERT_TRUE(st.ok()) << st.error();
  }

  Reply call(std::string command, Body body = Json::object(), std::string window = "main") {
    return shell::testing::invoke_and_wait(app, std::move(command), std::move(body), std::move(window));
  }
};

using base::testing::have_tool;
using base::testing::run_tool;

// A Python 3 standard-library HTTP server, stopped when this object goes away.
//   /echo              the request as JSON (method, path, headers, body as latin-1, server name)
//   /redirect?to=U     302 (or ?code=N) to U
//   /big?n=N           N bytes of the pattern i % 256
//   anything else      a file of the static folder, or 404
class PyServer {
 public:
  // Port 0 lets the system pick a free port; the script prints the bound port as its first line,
  // and port() returns the child's value. SIGTERM is the signal given to the child for stopping.
  PyServer(const std::string& host, int port, const std::string& name, const std::string& static_dir = "")
      : child_({"python3", "-c", kScript, host, std::to_string(port), name, static_dir}, SIGTERM) {}
  int port() const { return child_.port(); }

 private:
  // Every reply carries Content-Length under HTTP/1.1, so connections can stay open; /big writes
  // in pieces of 256 × 4096 = 1,048,576 bytes, and /echo sends X-Multi twice to show repeated
  // headers.
  static constexpr const char* kScript = R"PY(
import sys, os, json, http.server, urllib.parse
host, port, name, static = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if u.path == "/echo":
            self.reply(200, json.dumps({"method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"), "server": name}).encode(),
                [("Content-Type", "application/json"), ("X-Multi", "a"), ("X-Multi", "b")])
        elif u.path == "/redirect":
            self.reply(int(q.get("code", "302")), b"moved", [("Location", q["to"])])
        elif u.path == "/big":
            total = int(q["n"]); piece = bytes(range(256)) * 4096
            self.send_response(200); self.send_header("Content-Length", str(total)); self.end_headers()
            sent = 0
            while sent < total:
                k = min(len(piece), total - sent); self.wfile.write(piece[:k]); sent += k
        elif static and self.command == "GET" and os.path.isfile(os.path.join(static, u.path.lstrip("/"))):
            self.reply(200, open(os.path.join(static, u.path.lstrip("/")), "rb").read())
        else:
            self.reply(404, b"missing")
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = any
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    def handle_error(self, *a): pass  # a client that hangs up early is no news
s = S((host, port), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";
  base::testing::ListeningChild child_;
};

}  // namespace korvane::shell::plugins::testing
