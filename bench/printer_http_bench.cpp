// Throughput of the printer fetch proxy and of printer uploads, side by side with curl against
// the same loopback server in the same run, each printed as a ratio (ours / curl), with peak
// memory. The server is a small HTTP/1.1 responder in this process on 127.0.0.1.
//
//   korvane_printer_http_bench [--fetch-mib N] [--upload-mib N] [--rounds N] [--quick]
//
// --quick: one round of a few MiB that only proves the path runs; the figures are not judged.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "lib/dispatcher.h"
#include "printer_http/state.h"
#include "shell/runtime/app.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvane;
namespace asio = boost::asio;
using asio::ip::tcp;
using shell::Json;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// ---- the loopback server ----

asio::awaitable<void> serve(tcp::socket socket) {
  // One shared block of 'k' bytes, built once for every connection; a GET body is written as
  // repeated slices of it, so serving a 1 GiB blob never holds more than this one MiB of body.
  static const std::string block(MiB, 'k');
  // Per-connection scratch buffer that upload bodies are read into and then discarded.
  std::vector<char> sink(MiB);
  asio::streambuf in;
  // Any failure ends this connection's coroutine quietly: a closed socket, a failed write, or
  // std::stoull throwing on a size it cannot parse.
  try {
    for (;;) {
      // Reads through the blank line that ends the head. The read may pull body bytes past it into
      // `in`, so the upload branch drains `in` before reading the socket; n counts only up to the
      // terminator.
      std::size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      std::uint64_t length = 0;
      // Both spellings are tried because clients may capitalize the header differently; a later
      // match overwrites an earlier one, and with neither present length stays 0 and an upload is
      // answered at once.
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(name); at != std::string::npos) length = std::stoull(head.substr(at + std::strlen(name)));
      }
      // A request line beginning "GET /blob/" is a download sized by the number after it; every
      // other request, whatever its method or path, is taken as an upload.
      if (head.rfind("GET /blob/", 0) == 0) {
        // Ten is the length of "GET /blob/"; stoull stops at the following space, so "GET
        // /blob/8388608 HTTP/1.1" yields 8388608.
        std::uint64_t size = std::stoull(head.substr(10));
        auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        while (size > 0) {
          // A 2.5 MiB body goes out as writes of 1 MiB, 1 MiB and 0.5 MiB.
          std::size_t k = std::min<std::uint64_t>(size, block.size());
          co_await asio::async_write(socket, asio::buffer(block.data(), k), asio::use_awaitable);
          size -= k;
        }
      } else {
        // An upload: take the body, answer 200.
        std::uint64_t left = length;
        // Body bytes already buffered by read_until count first: with length 4 MiB and 3000 bytes
        // buffered, 4 MiB minus 3000 remain to read from the socket.
        std::size_t buffered = std::min<std::uint64_t>(in.size(), left);
        in.consume(buffered);
        left -= buffered;
        while (left > 0) {
          // Never asks for more than is left, so the next request's head stays on the socket for
          // the next read_until.
          std::size_t k = co_await socket.async_read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(left, sink.size())),
                                                         asio::use_awaitable);
          left -= k;
        }
        // The empty 200 reply leaves the connection open, and the loop waits for that client's
        // next request.
        static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(ok), asio::use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
}

// Each accepted connection gets its own coroutine on the acceptor's executor, so the single thread
// that runs server_io serves all connections interleaved.
asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    // Turns off Nagle's delay so short heads and empty replies are sent at once rather than held
    // back to be coalesced.
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

// ---- measurements ----

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns this process's peak resident set (VmHWM, in KiB) from procfs, or 0 if the line is not
// found. stol skips the spaces after the colon and stops at " kB".
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// status stays -1 unless curl was spawned and exited normally; seconds includes the spawn itself.
struct CurlRun {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// args is taken by value so argv can point into its strings' writable buffers, which live until
// return.
CurlRun run_curl(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CurlRun r;
  auto t = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return r;
  // The child's own high-water mark (the rusage figure would include this process's pages).
  const std::string status_file = fmt::format("/proc/{}/status", pid);
  int status = 0;
  // Polls every 2 ms instead of blocking, sampling the child's own VmHWM while it still exists.
  // Once reaped, its procfs file is gone, so the result is the largest sample seen.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) r.max_rss_kib = std::max(r.max_rss_kib, std::stol(line.substr(6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = seconds_since(t);
  // A child ended by a signal reports -1, which callers treat as failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Hub {
 public:
  // Members are built in declaration order, runtime_ then main_ then app_, which this list relies
  // on because app_ takes the other two.
  Hub() : runtime_(4, 1), app_(runtime_, main_) {
    app_.set_invoke_handler(hub::dispatch);
    // The printer HTTP state gets a default Deployment; if creation fails, the error's text
    // becomes the constructor's exception.
    auto http = hub::printer_http::printer_http_new(runtime_.executor(), hub::Deployment{});
    if (!http.ok()) throw std::runtime_error(http.error());
    app_.manage(*http);
  }
  // Blocks the calling thread on the future until the resolver fires, from whichever thread that
  // is. Because future.get() waits for set_value, the promise captured by reference outlives every
  // use of it.
  shell::Reply call(std::string command, shell::Body body, shell::Headers headers = {}) {
    std::promise<shell::Reply> promise;
    auto future = promise.get_future();
    shell::Invoke call;
    call.command = std::move(command);
    call.body = std::move(body);
    call.headers = std::move(headers);
    call.resolver = shell::Resolver([&promise](shell::Reply r) { promise.set_value(std::move(r)); });
    hub::dispatch(app_, call);
    return future.get();
  }

 private:
  base::Runtime runtime_;
  shell::QueueMainThread main_;
  shell::App app_;
};

// Frame layout is a 4-byte big-endian length of the JSON metadata, then the metadata: 70 bytes of
// JSON give 00 00 00 46 followed by those 70 bytes.
shell::Bytes fetch_frame(const std::string& id, const std::string& url) {
  auto meta = Json{{"id", id}, {"url", url}, {"method", "GET"}}.dump();
  shell::Bytes f(4);
  const auto n = static_cast<std::uint32_t>(meta.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  f.insert(f.end(), meta.begin(), meta.end());
  return f;
}

double ours_fetch(Hub& hub, const std::string& url, std::uint64_t size, int round) {
  // A fresh id each round, so no id is reused between rounds.
  const std::string id = fmt::format("bench-{}", round);
  auto t = std::chrono::steady_clock::now();
  auto head = hub.call("printer_fetch", fetch_frame(id, url));
  if (head.kind != shell::Reply::Kind::Raw) throw std::runtime_error("fetch failed: " + head.message);
  std::uint64_t got = 0;
  for (;;) {
    auto piece = hub.call("printer_fetch_read", Json{{"id", id}});
    if (piece.kind != shell::Reply::Kind::Raw) throw std::runtime_error("read failed: " + piece.message);
    // Each piece ends with one flag byte that is not data; a flag of 1 marks the last piece.
    got += piece.raw.size() - 1;
    if (piece.raw.back() == 1) break;
  }
  // The byte total must match the blob size exactly, or the round fails.
  if (got != size) throw std::runtime_error(fmt::format("fetched {} of {} bytes", got, size));
  return seconds_since(t);
}

double ours_upload(Hub& hub, const std::string& url, std::uint64_t size, int round) {
  const std::string id = fmt::format("up-{}", round);
  const shell::Bytes chunk(MiB, 'u');  // the page sends 1 MiB pieces
  auto t = std::chrono::steady_clock::now();
  auto open = hub.call("printer_upload_open", Json{{"upload", {{"id", id}, {"url", url}, {"fileName", "bench.gcode"}, {"size", size}}},
                                                   {"progress", "__CHANNEL__:1"}});
  if (open.kind == shell::Reply::Kind::Failure) throw std::runtime_error("open failed: " + open.message);
  shell::Headers headers;
  headers.set("Printer-Upload-Id", id);
  // Sizes here are always whole MiB (upload_mib * MiB), so this sends exactly upload_mib chunks,
  // each tagged with the upload's id header.
  for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
    auto r = hub.call("printer_upload_chunk", chunk, headers);
    if (r.kind == shell::Reply::Kind::Failure) throw std::runtime_error("chunk failed: " + r.message);
  }
  auto done = hub.call("printer_upload_finish", Json{{"id", id}});
  if (done.kind == shell::Reply::Kind::Failure) throw std::runtime_error("finish failed: " + done.message);
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t fetch_mib = 1024, upload_mib = 512;
  int rounds = 3;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Later flags still override --quick's figures, because arguments are read in order.
    if (a == "--quick") {
      quick = true;
      fetch_mib = 8;
      upload_mib = 4;
      rounds = 1;
      continue;
    }
    // A flag with no value after it ends parsing; an unknown flag that has one skips both.
    if (i + 1 >= argc) break;
    if (a == "--fetch-mib") fetch_mib = std::stoull(argv[i + 1]);
    else if (a == "--upload-mib") upload_mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    ++i;
  }
  base::log::Config quiet;
  quiet.level = base::log::Level::Warn;
  quiet.to_stdout = false;
  base::log::init(quiet);

  asio::io_context server_io;
  // Port 0 lets the kernel pick a free loopback port, which the next line reads back.
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, listen(acceptor), asio::detached);
  // The server runs on its own thread because Hub::call blocks the main thread while the hub talks
  // to it.
  std::thread server_thread([&] { server_io.run(); });

  const std::uint64_t fetch_bytes = fetch_mib * MiB, upload_bytes = upload_mib * MiB;
  const std::string blob = fmt::format("http://127.0.0.1:{}/blob/{}", port, fetch_bytes);
  const std::string upload = fmt::format("http://127.0.0.1:{}/upload", port);
  char file_name[] = "/tmp/korvane-bench-XXXXXX";
  int fd = ::mkstemp(file_name);
  {
    // A file of upload_mib MiB of 'u' bytes, the same size as the hub's upload, for curl -F; a
    // short write exits with 1 before anything is measured.
    const std::string chunk(MiB, 'u');
    for (std::uint64_t i = 0; i < upload_mib; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);
  }

  int failed = 0;
  try {
    Hub hub;
    // Each figure keeps the fastest of the rounds; the 1e9 s start is replaced by round one.
    double best_ours_fetch = 1e9, best_curl_fetch = 1e9, best_ours_up = 1e9, best_curl_up = 1e9;
    long curl_fetch_rss = 0, curl_up_rss = 0;
    for (int r = 0; r < rounds; ++r) {
      best_ours_fetch = std::min(best_ours_fetch, ours_fetch(hub, blob, fetch_bytes, r));
      auto c = run_curl({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", blob});
      if (c.status != 0) throw std::runtime_error("curl download failed");
      best_curl_fetch = std::min(best_curl_fetch, c.seconds);
      curl_fetch_rss = std::max(curl_fetch_rss, c.max_rss_kib);
      best_ours_up = std::min(best_ours_up, ours_upload(hub, upload, upload_bytes, r));
      // Without "Expect:" curl would wait a second for a 100 Continue that this server never sends.
      auto u = run_curl({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-H", "Expect:", "-F",
                         std::string("file=@") + file_name, upload});
      if (u.status != 0) throw std::runtime_error("curl -F failed");
      best_curl_up = std::min(best_curl_up, u.seconds);
      curl_up_rss = std::max(curl_up_rss, u.max_rss_kib);
    }
    // Decimal MB/s as bytes / seconds / 1e6: 1024 MiB in 2 s is about 536.9 MB/s.
    const double mb = 1e6;
    const double of = fetch_bytes / best_ours_fetch / mb, cf = fetch_bytes / best_curl_fetch / mb;
    const double ou = upload_bytes / best_ours_up / mb, cu = upload_bytes / best_curl_up / mb;
    std::printf("fetch proxy  %6llu MiB: ours %8.1f MB/s, curl %8.1f MB/s, ratio %.2f\n",
                static_cast<unsigned long long>(fetch_mib), of, cf, of / cf);
    std::printf("upload       %6llu MiB: ours %8.1f MB/s, curl -F %5.1f MB/s, ratio %.2f\n",
                static_cast<unsigned long long>(upload_mib), ou, cu, ou / cu);
    std::printf("peak memory: this process (hub and server) %ld KiB; curl %ld KiB (download), %ld KiB (upload)\n",
                peak_rss_kib(), curl_fetch_rss, curl_up_rss);
    // Exit status is 1 when a ratio falls below 0.8 (never in quick mode), 2 on any exception, and
    // 0 otherwise.
    if (!quick && (of / cf < 0.8 || ou / cu < 0.8)) {
      std::printf("below 0.8 of curl\n");
      failed = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    failed = 2;
  }
  ::unlink(file_name);
  // listen() loops forever, so stop() is what makes run() return and lets the join finish.
  server_io.stop();
  server_thread.join();
  return failed;
}
