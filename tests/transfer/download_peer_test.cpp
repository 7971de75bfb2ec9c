// download_to_file against a loopback server scripted byte by byte, with the transfer settings
// shortened: the time limits before and during the body, and the progress rhythm.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "file_transfer/download.h"
#include "file_transfer/settings.h"
#include "report_print/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace std::chrono_literals;
using hub::report_print::testing::FakeSaveDialogs;
using hub::report_print::testing::PumpedMainThread;
using hub::report_print::testing::run_command;

namespace {

// Each connection runs `serve` on a thread of its own with the socket and the request head.
class ScriptedServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit ScriptedServer(Serve serve) : serve_(std::move(serve)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
          read_head(fd);
          serve_(fd, stopping_);
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accepter_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  static void send_text(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Sleeps in small steps so the server can stop.
  static void wait(const std::atomic<bool>& stopping, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }

 private:
  static void read_head(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  }
  Serve serve_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

class DownloadPeer : public ::testing::Test {
 protected:
  DownloadPeer() : runtime_(2, 2), app_(runtime_, main_) {
    app_.manage<shell::Dialogs>(dialogs_);
    dialogs_->answer = std::optional<fs::path>(tree_.root() / "out.bin");
    app_.listen(hub::transfer::kProgressEvent, [this](const shell::Json& p) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
    });
  }
  ~DownloadPeer() override { runtime_.shutdown(); }

  void set(hub::transfer::TransferSettings s) { app_.manage(std::make_shared<hub::transfer::TransferSettings>(s)); }

  base::Result<std::optional<std::string>> download(const std::string& url) {
    hub::transfer::DownloadRequest r{url, "out.bin", "id-1", std::nullopt, std::nullopt};
    return run_command(app_, main_, hub::transfer::download_to_file(app_, std::move(r)));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tree_.root())) out.push_back(e.path().filename());
    return out;
  }

  base::testing::TempTree tree_;
  base::Runtime runtime_;
  PumpedMainThread main_;
  shell::App app_;
  std::shared_ptr<FakeSaveDialogs> dialogs_ = std::make_shared<FakeSaveDialogs>(main_);
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events_;
};

// Three pieces of 1000 bytes, 150 ms apart.
void three_pieces(int fd, const std::atomic<bool>& stopping) {
  ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    ScriptedServer::wait(stopping, 150ms);
    ScriptedServer::send_text(fd, std::string(1000, static_cast<char>('a' + i)));
  }
}

TEST_F(DownloadPeer, NoReplyHeadWithinTheTotalLimit) {
  ScriptedServer server([](int, const std::atomic<bool>& stopping) { ScriptedServer::wait(stopping, 10s); });
  hub::transfer::TransferSettings s;
  s.download_timeout = 300ms;
  set(s);
  auto started = std::chrono::steady_clock::now();
  auto r = download(server.url("/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Download failed: ", 0), 0u) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadPeer, BodyStallsPastTheTotalLimit) {
  ScriptedServer server([](int fd, const std::atomic<bool>& stopping) {
    ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    ScriptedServer::wait(stopping, 10s);
  });
  hub::transfer::TransferSettings s;
  s.download_timeout = 500ms;
  set(s);
  auto r = download(server.url("/stall"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Download interrupted: ", 0), 0u) << r.error();
  EXPECT_EQ(events(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 100}}));
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadPeer, AnEventAfterEveryPieceWhenTheIntervalHasPassed) {
  ScriptedServer server(three_pieces);
  hub::transfer::TransferSettings s;
  s.progress_interval = 0ns;
  set(s);
  auto r = download(server.url("/three"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {0, 3000}, {1000, 3000}, {2000, 3000}, {3000, 3000}, {3000, 3000}}));
  EXPECT_EQ(fs::file_size(tree_.root() / "out.bin"), 3000u);
}

TEST_F(DownloadPeer, PiecesWithinTheIntervalSendNoEventOfTheirOwn) {
  ScriptedServer server(three_pieces);
  hub::transfer::TransferSettings s;
  s.progress_interval = std::chrono::hours(1);
  set(s);
  auto r = download(server.url("/three"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3000}, {3000, 3000}}));
}

TEST_F(DownloadPeer, PacedByTheInjectedClock) {
  // The clock stands still: however long the pieces take, only the first and last events.
  base::ManualClock clock;
  ScriptedServer server(three_pieces);
  hub::transfer::TransferSettings s;
  s.clock = &clock;
  set(s);
  auto r = download(server.url("/three"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3000}, {3000, 3000}}));
}

TEST_F(DownloadPeer, AFileThatCannotBeCreated) {
  ScriptedServer server(three_pieces);
  const fs::path chosen = tree_.root() / "no-such-folder" / "out.bin";
  dialogs_->answer = std::optional<fs::path>(chosen);
  auto r = download(server.url("/three"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("Cannot write {}: No such file or directory", chosen.string()));
  EXPECT_EQ(events(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3000}}));
}

TEST_F(DownloadPeer, SmallPiecesGatherInTheWriteBuffer) {
  // 600 writes of 5 bytes, some arriving apart: the file still gets every byte in order.
  ScriptedServer server([](int fd, const std::atomic<bool>& stopping) {
    ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 600; ++i) {
      ScriptedServer::send_text(fd, fmt::format("5\r\n{:05}\r\n", i));
      if (i % 100 == 0) ScriptedServer::wait(stopping, 20ms);
    }
    ScriptedServer::send_text(fd, "0\r\n\r\n");
  });
  hub::transfer::TransferSettings s;
  s.write_buffer = 64;
  set(s);
  auto r = download(server.url("/small"));
  ASSERT_TRUE(r.ok()) << r.error();
  std::string want;
  for (int i = 0; i < 600; ++i) want += fmt::format("{:05}", i);
  std::ifstream in(tree_.root() / "out.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
  auto e = events();
  EXPECT_EQ(e.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(e.back(), std::make_pair(std::uint64_t{3000}, std::uint64_t{3000}));
}

}  // namespace
