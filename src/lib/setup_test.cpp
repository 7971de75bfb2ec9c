/*
 * Tests app_setup, on_run_event, on_deep_link_urls and on_second_instance against a fake desktop,
 * a queue-based main thread and a recording sign-in completion. Each test starts from Fixture:
 * HOME points into a temporary tree so the log, roaming and data folders land there, and the
 * recording completion is managed before any handler runs. Completions start as coroutines on the
 * runtime's pool, so checks wait on a condition variable rather than reading at once. TearDown
 * sends the exit event before shutting the runtime down, the same order the program uses.
 */
#include "lib/setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/test_support.h"
#include "lib/small_commands.h"
#include "shell/plugins/fakes.h"
#include "ssh_tunnel/tunnel.h"
#include "shell/runtime/main_thread.h"
#include "velquist-labels/store.h"

namespace korvane::hub {
namespace {

using shell::Json;
using shell::plugins::testing::FakeDesktop;
using shell::plugins::testing::FakeWindow;

// Records each URL it is asked to complete. A mutex guards the list because the tasks run on pool
// threads.
class RecordingCompletion final : public SocialLoginCompletion {
 public:
  boost::asio::awaitable<void> social_login_complete_task(shell::App&, std::string url) override {
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(std::move(url));
    }
    // The notify comes after the lock is released. Waiters recheck the predicate, so no wake-up is
    // lost.
    cv_.notify_all();
    co_return;
  }
  // The URLs once at least n completions started (or what there is after 10 s).
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // wait_for also returns on timeout. The caller then compares whatever arrived, so a missing
    // completion fails an expectation instead of hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return urls_.size() >= n; });
    return urls_;
  }
  // Returns a snapshot without waiting. It is used after a short sleep to show that no extra
  // completion arrived late.
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

struct Fixture : ::testing::Test {
  base::Runtime runtime{2, 1};
  shell::QueueMainThread main_thread;
  // The members are constructed in declaration order, so app is built after the runtime and main
  // thread it uses and destroyed before them.
  shell::App app{runtime, main_thread};
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  // This is the window app_setup and on_second_instance look up by the name "main".
  std::shared_ptr<FakeWindow> main = desktop->add("main");
  // Only the desktop is given, so app_setup manages no Dialogs here.
  shell::Host host{desktop, nullptr, nullptr, nullptr, nullptr};
  std::shared_ptr<RecordingCompletion> completion = std::make_shared<RecordingCompletion>();
  base::testing::TempTree tree;
  base::testing::EnvOverride env;

  void SetUp() override {
    // Unsetting the XDG variables makes every folder derive from HOME. The expected paths under
    // .local/share and .config rely on this.
    env.set("HOME", tree.root().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
    app.manage<SocialLoginCompletion>(completion);
  }
  // Ends as the program does: the exit event stops the printer fleet's tasks first.
  void TearDown() override {
    // The exit event runs first, so the printer workers and the tunnel stop while the runtime
    // still runs. Reversing the two calls would leave them on a stopped runtime.
    on_run_event(app, RunEvent::Exit);
    runtime.shutdown();
  }
};

using AppSetup = Fixture;

TEST_F(AppSetup, LogsRegistersStatesListensAndDropsTheFrame) {
  base::log::Capture capture;
  ASSERT_TRUE(app_setup(app, host).ok());
  auto lines = capture.lines();
  std::vector<std::string> texts;
  for (const auto& l : lines)
    if (l.target == kHubTarget && l.level == base::log::Level::Info) texts.push_back(l.text);
  auto log_dir = (tree.root() / ".local/share/tech.korvane.hub/logs").string();
  EXPECT_EQ(texts, (std::vector<std::string>{"KorvaneHub starting up...", "Log directory: " + log_dir,
                                             "Windows: configuring window", "Window decorations set to false",
                                             "Skipping WebView2 MemoryUsageTargetLevel=Low on startup"}));
  // Removing the decorations is the only request made to the main window.
  EXPECT_EQ(main->actions, (std::vector<std::string>{"decorations off"}));
  auto services = app.try_state<HostServices>();
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->opener && services->network);
  // Commands find their calling window on the desktop.
  EXPECT_EQ(app.try_state<shell::Desktop>(), desktop);

  // The deep-link listener is in place.
  app.emit("deep-link://new-url", Json::array({"korvanehub://callback?code=1"}));
  EXPECT_EQ(completion->wait(1), (std::vector<std::string>{"korvanehub://callback?code=1"}));
}

TEST_F(AppSetup, WithoutAMainWindowTheDecorationLinesAreLeftOut) {
  // With no windows, window("main") yields null. The block under the configuring line is skipped,
  // but that line is still logged.
  desktop->windows.clear();
  base::log::Capture capture;
  ASSERT_TRUE(app_setup(app, host).ok());
  EXPECT_TRUE(capture.contains("Windows: configuring window"));
  EXPECT_FALSE(capture.contains("Window decorations set to false"));
  EXPECT_FALSE(capture.contains("Skipping WebView2 MemoryUsageTargetLevel=Low on startup"));
}

TEST_F(AppSetup, AFailedDecorationRequestIsIgnored) {
  // The failure map makes set_decorations fail. app_setup discards the status, so setup still
  // succeeds and still logs.
  main->failures["decorations off"] = "refused";
  base::log::Capture capture;
  EXPECT_TRUE(app_setup(app, host).ok());
  EXPECT_TRUE(capture.contains("Window decorations set to false"));
}

TEST_F(AppSetup, PageEventsNeverReachTheDeepLinkHandler) {
  ASSERT_TRUE(app_setup(app, host).ok());
  // The page-side emit is sent first. If it reached the listener, its URL could be the first one
  // recorded, and the comparison would fail.
  app.emit_from_page("deep-link://new-url", Json::array({"korvanehub://callback?code=page"}));
  app.emit("deep-link://new-url", Json::array({"korvanehub://callback?code=native"}));
  EXPECT_EQ(completion->wait(1), (std::vector<std::string>{"korvanehub://callback?code=native"}));
}

TEST_F(AppSetup, ManagesTheAnnotationStoreUnderTheRoamingFolderWithoutCreatingIt) {
  ASSERT_TRUE(app_setup(app, host).ok());
  auto store = app.try_state<velquist::VelquistStore>();
  ASSERT_TRUE(store);
  // The store lives under the roaming folder, and making it must not create that folder on disk.
  EXPECT_EQ(store->root(), tree.root() / ".config/tech.korvane.hub/velquist-labels");
  EXPECT_FALSE(std::filesystem::exists(store->root()));
}

TEST_F(AppSetup, KeepsAnAnnotationStoreManagedBeforeIt) {
  // A store managed before setup must survive, because app_setup only manages one when none
  // exists.
  auto own = std::make_shared<velquist::VelquistStore>(tree.root() / "own");
  app.manage(own);
  ASSERT_TRUE(app_setup(app, host).ok());
  EXPECT_EQ(app.try_state<velquist::VelquistStore>(), own);
}

// Whether something listens on this loopback port.
bool accepts_on(std::uint16_t port) {
  // A successful loopback connect means something is listening on the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

using RunEvents = Fixture;

// The tunnel's task must not outlive the run time: it has ended, listener closed, when the exit
// event returns, and the run time goes after it.
TEST_F(RunEvents, ExitEndsTheOpenSshTunnel) {
  ssh::TunnelSettings settings;
  // Port 0 lets the system choose a free port, which ssh_open_tunnel returns.
  settings.port = 0;
  settings.hub_host = "hub.korvane.tech";
  auto port = ssh::ssh_open_tunnel(runtime.executor(), "http://127.0.0.1:1", "t", settings);
  ASSERT_TRUE(port.ok()) << port.error();
  ASSERT_TRUE(accepts_on(*port));
  // Ready must leave the tunnel open. Only Exit closes its listener, before on_run_event returns.
  on_run_event(app, RunEvent::Ready);
  EXPECT_TRUE(accepts_on(*port)) << "only the exit ends it";
  on_run_event(app, RunEvent::Exit);
  EXPECT_FALSE(accepts_on(*port));
}

using DeepLinkHandler = Fixture;

TEST_F(DeepLinkHandler, OneCompletionPerCallbackUrl) {
  struct Case {
    const char* what;
    Json payload;
    std::vector<std::string> started;
  };
  std::vector<Case> cases = {
      {"one callback", Json::array({"korvanehub://callback?code=x&state=s"}), {"korvanehub://callback?code=x&state=s"}},
      {"another host", Json::array({"korvanehub://other?code=x"}), {}},
      {"two callbacks",
       Json::array({"korvanehub://callback?a=1", "korvanehub://callback?a=2"}),
       {"korvanehub://callback?a=1", "korvanehub://callback?a=2"}},
      {"mixed", Json::array({"korvanehub://other", "korvanehub://callback/x"}), {"korvanehub://callback/x"}},
      {"host compared exactly", Json::array({"korvanehub://Callback?x", "korvanehub://callback.evil"}), {}},
      {"no host", Json::array({"korvanehub:callback"}), {}},
      {"scheme not looked at", Json::array({"https://callback/path"}), {"https://callback/path"}},
      {"normalised", Json::array({"korvanehub://callback?code=a b"}), {"korvanehub://callback?code=a%20b"}},
      {"not an array", Json("korvanehub://callback"), {}},
      {"one entry is no URL: all dropped", Json::array({"korvanehub://callback?a", "not a url"}), {}},
      {"one entry is no string: all dropped", Json::array({"korvanehub://callback?a", 5}), {}},
  };
  // Counts are cumulative across cases. Each case waits until the total so far has arrived, and a
  // case expecting nothing adds nothing, so its wait returns at once.
  std::size_t total = 0;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    on_deep_link_urls(app, c.payload);
    total += c.started.size();
    expected.insert(expected.end(), c.started.begin(), c.started.end());
    auto got = completion->wait(total);
    // Tasks run on the pool: compare as sets per case.
    std::sort(got.begin(), got.end());
    auto want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
  }
  // Nothing else arrives late.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completion->now().size(), total);
}

TEST_F(DeepLinkHandler, WithoutACompletionNothingStarts) {
  // A link that arrives before any completion exists is not kept for one registered later.
  shell::App bare(runtime, main_thread);
  // The bare app has no completion managed, so try_state yields null and the link is skipped, not
  // queued.
  on_deep_link_urls(bare, Json::array({"korvanehub://callback?code=early"}));
  bare.manage<SocialLoginCompletion>(completion);
  on_deep_link_urls(bare, Json::array({"korvanehub://callback?code=later"}));
  EXPECT_EQ(completion->wait(1), (std::vector<std::string>{"korvanehub://callback?code=later"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completion->now().size(), 1u);
}

using SecondInstance = Fixture;

TEST_F(SecondInstance, UnminimisesShowsAndFocusesInThatOrder) {
  // The three requests run in this order whatever the arguments are.
  on_second_instance(host, {"korvanehub://callback?code=x"}, "/tmp");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(SecondInstance, EveryRequestIsMadeAndEachFailureLoggedAtDebug) {
  main->failures["unminimize"] = "no window manager";
  main->failures["set_focus"] = "focus refused";
  base::log::Capture capture;
  // A failed request does not stop the next one: all three statuses are gathered first, in order,
  // and only then logged.
  on_second_instance(host, {}, "");
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  std::vector<std::string> debug;
  for (const auto& l : capture.lines())
    if (l.level == base::log::Level::Debug && l.target == kHubTarget) debug.push_back(l.text);
  EXPECT_EQ(debug, (std::vector<std::string>{"Не удалось вывести окно вперёд: no window manager",
                                             "Не удалось вывести окно вперёд: focus refused"}));
}

TEST_F(SecondInstance, WithoutAMainWindowNothingHappens) {
  desktop->windows.clear();
  base::log::Capture capture;
  on_second_instance(host, {"korvanehub://callback?code=x"}, "/tmp");
  // With no main window, no request is made and nothing is logged.
  EXPECT_TRUE(main->actions.empty());
  EXPECT_TRUE(capture.lines().empty());
  // Nor without any desktop at all.
  on_second_instance(shell::Host{}, {}, "");
  EXPECT_TRUE(main->actions.empty());
}

}  // namespace
}  // namespace korvane::hub
