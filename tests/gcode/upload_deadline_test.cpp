// The upload's request deadline against the hub stand-in's stalled storage, with a short
// deadline (the production values are checked where the settings are defined), and progress
// seen by the run's own callback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "gcode_library/upload.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// hub_standin.py as a program: it serves until its input closes.
class StandIn {
 public:
  // Two pipes are made with O_CLOEXEC. In the child, dup2 moves their ends onto descriptors 0 and
  // 1, and those copies survive exec while the originals close. If a pipe cannot be made or exec
  // fails, port_ stays 0, which the test asserts against.
  StandIn(const std::string& folder, const std::string& mode) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::execlp("python3", "python3", KORVANE_HUB_STANDIN, folder.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // The write end is kept open, because the script serves until its input closes.
    input_ = in[1];
    // Reads the first output line byte by byte: a JSON object with the port and the CA file. If
    // the child exits early, the read sees end of file and the line fails to parse.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (auto doc = base::json::parse_strict(line); doc.ok()) {
      port_ = (*doc)["port"].get<int>();
      ca_ = (*doc)["ca"].get<std::string>();
    }
  }
  // Closing the input comes first. SIGKILL then ends the child in any case, and waitpid reaps it.
  ~StandIn() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string ca_;
};

TEST(GcodeUploadDeadline, AStalledStorageEndsTheRunAtTheDeadline) {
  base::testing::TempTree tree;
  StandIn hub((tree.root() / "hub").string(), "stall");
  ASSERT_NE(hub.port(), 0) << "the stand-in did not start";
  // Large enough that the body cannot all sit in socket buffers.
  const auto path = tree.root() / "big.gcode";
  {
    std::ofstream f(path, std::ios::binary);
    // 24 blocks of 1 MiB each, so the file is 24 MiB.
    std::string block(1 << 20, 'G');
    for (int i = 0; i < 24; ++i) f << block;
  }
  base::Runtime runtime(2, 2);
  hub::Deployment deployment;
  deployment.hub_host = "127.0.0.1";
  deployment.tls_ca_file = hub.ca();
  hub::gcode::GcodeUploadSettings settings;
  settings.request_deadline = 2s;
  std::mutex mutex;
  std::vector<hub::gcode::GcodeUploadProgress> seen;
  // The progress callback can run on the runtime's threads, so the vector is guarded by the mutex.
  hub::gcode::UploadContext ctx{runtime, deployment, settings, [&](const hub::gcode::GcodeUploadProgress& p) {
                                  std::lock_guard lock(mutex);
                                  seen.push_back(p);
                                }};
  const auto started = std::chrono::steady_clock::now();
  auto run = hub::gcode::gcode_upload_run(std::move(ctx), path.string(), fmt::format("https://127.0.0.1:{}", hub.port()),
                                          "token");
  // The future needs a default-constructible value.
  auto wrapped = [](auto op) -> asio::awaitable<std::optional<base::Result<hub::gcode::GcodeUploadResult>>> {
    co_return co_await std::move(op);
  };
  auto future = asio::co_spawn(runtime.executor(), wrapped(std::move(run)), asio::use_future);
  // The 60 s bound turns a hung run into a test failure instead of a test that never ends.
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  auto result = *future.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  // The signed storage URL's query stays out of the text.
  EXPECT_EQ(result.error(), fmt::format("Upload failed: error sending request for url (https://127.0.0.1:{}/storage/{}): "
                                        "the request took longer than 2000 ms",
                                        hub.port(),  // the digest of 24 MiB of "G"
                                        "10650808e4395787b241ebfae445d864e71ee3c16a3e395344b8f14ced3e9441"));
  // The run must last at least the 2 s deadline, with 30 s as a wide upper bound.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().stage, "hashing");
  // The first stage seen is hashing, and the last is not finalizing, so the run ended before its
  // final stage.
  EXPECT_NE(seen.back().stage, "finalizing");
}

}  // namespace
