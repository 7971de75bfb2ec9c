/*
 * Tests the printer command layer. The first test reads control-command arguments. The fixture
 * starts the fleet with a fixed prober, fake sessions, a loopback discovery socket and a recording
 * opener. Each command coroutine runs on the runtime's executor while the test thread blocks on a
 * future. Replies become one string, either the JSON dump or "error:" plus the code, so each
 * expectation is a single compare. The connector keeps every fake session it makes under a mutex,
 * and tests use these sessions to answer the requests a command sends.
 */
#include "bambu/commands.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "bambu/connect.h"
#include "bambu/control.h"
#include "bambu/startup.h"
#include "bambu/test_fakes.h"
#include "shell/runtime/main_thread.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using testing::FakeSession;
using testing::free_udp_port;

// Table-driven: each JSON input either reads as a command or fails with exactly the given reason
// text. Cases without a command check only the error string.
TEST(ControlCommandArgument, ReadingAndItsReasons) {
  struct Case {
    const char* json;
    std::optional<drv::ControlCommand> command;
    const char* reason;
  };
  // Both the bare string and a single-key map with a null value are accepted. Case and a leading
  // space are not forgiven. A map is rejected when it has zero keys or two keys.
  const Case cases[] = {
      {R"("pause")", drv::ControlCommand::Pause, ""},
      {R"("resume")", drv::ControlCommand::Resume, ""},
      {R"("cancel")", drv::ControlCommand::Cancel, ""},
      {R"({"pause":null})", drv::ControlCommand::Pause, ""},
      {R"({"cancel":null})", drv::ControlCommand::Cancel, ""},
      {R"("stop")", std::nullopt, "unknown variant `stop`, expected one of `pause`, `resume`, `cancel`"},
      {R"("Pause")", std::nullopt, "unknown variant `Pause`, expected one of `pause`, `resume`, `cancel`"},
      {R"(" pause")", std::nullopt, "unknown variant ` pause`, expected one of `pause`, `resume`, `cancel`"},
      {R"({"stop":null})", std::nullopt, "unknown variant `stop`, expected one of `pause`, `resume`, `cancel`"},
      {R"({"pause":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
      {R"({"pause":"a\"b"})", std::nullopt, R"(invalid type: string "a\"b", expected unit)"},
      {R"({"pause":{}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"pause":null,"resume":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"false", std::nullopt, "invalid type: boolean `false`, expected string or map"},
      {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
      {"-5", std::nullopt, "invalid type: integer `-5`, expected string or map"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected string or map"},
      {"[]", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_control_command(Json::parse(c.json));
    // The ok check must come before dereferencing, or a failing read would abort the loop instead
    // of reporting the input.
    if (c.command) {
      ASSERT_TRUE(r.ok()) << c.json;
      EXPECT_EQ(*r, *c.command) << c.json;
    } else {
      EXPECT_EQ(r.error(), c.reason) << c.json;
    }
  }
}

// Opener that keeps each opened URI and reports a default handler only for the bambu-connect
// scheme, and only after installed is set.
class RecordingOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string& uri) override {
    // The test reads opened under this same mutex once the send has returned.
    std::lock_guard lock(mutex);
    opened.push_back(uri);
    return {};
  }
  base::Status open_path(const std::filesystem::path&) override { return base::err("unused"); }
  bool has_default_handler(const std::string& scheme) override { return installed && scheme == "bambu-connect"; }
  // Atomic because the test thread flips it while has_default_handler may be called on a runtime
  // thread.
  std::atomic<bool> installed{false};
  std::mutex mutex;
  std::vector<std::string> opened;
};

// Brings up the whole fleet per test and shuts it down in the destructor. All timing settings are
// short so that waits and timeouts finish within a test.
struct CommandsFixture : ::testing::Test {
  CommandsFixture() {
    app.set_page_sink(sink);
    FleetSettings settings;
    settings.printers_dir = tree.root();
    settings.protection = protection;
    settings.wait_for_restore = true;
    settings.opener = opener;
    settings.discovery.bind_address = "127.0.0.1";
    // Kept so announce can send datagrams to the port discovery listens on.
    settings.discovery.port = port = free_udp_port();
    settings.discovery.receive_timeout = 20ms;
    settings.manager.state_poll_interval = 10ms;
    settings.manager.publish_gap = 20ms;
    // Bounds how long add_control waits for a session's first report.
    settings.manager.connect_wait = 300ms;
    settings.manager.connect_poll = 5ms;
    // Every probe reports the same serial and model code. add_control therefore passes its serial
    // check only for 01P00A391800001.
    settings.prober = [](std::string) -> asio::awaitable<drv::ProbeResult> {
      co_return drv::ProbeInfo{"01P00A391800001", std::string("C12")};
    };
    // Runs on a runtime thread, hence the lock. report() delivers a first report so the connect
    // wait sees the session as ready. The 100ms command limit makes an unanswered command end as
    // not_confirmed quickly.
    settings.connector = [this](const drv::SessionTarget& target) {
      std::lock_guard lock(mutex);
      sessions.push_back(FakeSession::make(runtime.executor(), target));
      sessions.back()->report();
      sessions.back()->command_timeout = 100ms;
      return sessions.back()->handle();
    };
    bambu_init(app, settings);
    // Either state may be null if init registered none; the tests dereference both without
    // checking.
    manager = app.try_state<Manager>();
    discovery = app.try_state<HubDiscovery>();
  }
  // Shutdown runs in the destructor body, before any member is destroyed, so workers stop while
  // runtime and sessions still exist.
  ~CommandsFixture() override { bambu_shutdown(app); }

  // Blocks the test thread until the operation finishes on the runtime. The optional from the
  // wrapper is dereferenced unchecked.
  JsonReply run(asio::awaitable<JsonReply> op) {
    auto wrapped = [](asio::awaitable<JsonReply> inner) -> asio::awaitable<std::optional<JsonReply>> {
      co_return co_await std::move(inner);
    };
    return *asio::co_spawn(runtime.executor(), wrapped(std::move(op)), asio::use_future).get();
  }
  // Returns the future without waiting, so the test can act as the printer while the command is
  // pending.
  std::future<std::optional<JsonReply>> start(asio::awaitable<JsonReply> op) {
    auto wrapped = [](asio::awaitable<JsonReply> inner) -> asio::awaitable<std::optional<JsonReply>> {
      co_return co_await std::move(inner);
    };
    return asio::co_spawn(runtime.executor(), wrapped(std::move(op)), asio::use_future);
  }
  std::string text(const JsonReply& r) { return r.ok() ? base::json::dump(*r) : "error:" + r.error(); }
  std::string add_control() {
    auto op = bambu_add_control(*manager, *discovery, "10.0.0.2", "01P00A391800001", std::nullopt, "12345678");
    auto wrapped = [](decltype(op) inner) -> asio::awaitable<std::optional<base::Result<EntryView>>> {
      co_return co_await std::move(inner);
    };
    auto r = *asio::co_spawn(runtime.executor(), wrapped(std::move(op)), asio::use_future).get();
    return r.ok() ? r->id : "error:" + r.error();
  }
  // Sends a NOTIFY datagram with the serial as USN and the model header, then waits for one more
  // presence event. ASSERT here returns only from announce, not from the test.
  void announce(const std::string& serial, const std::string& model) {
    const std::string datagram = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n"
                                 "USN: " + serial + "\r\nLocation: 10.0.0.3\r\nDevModel.bambu.com: " + model + "\r\n\r\n";
    const auto before = sink->events(kPresenceEvent).size();
    testing::send_udp(port, datagram);
    ASSERT_TRUE(sink->wait_for(kPresenceEvent, before + 1));
  }
  // The vector is filled from the connector on a runtime thread, so reads take the same lock.
  std::shared_ptr<FakeSession> last_session() {
    std::lock_guard lock(mutex);
    return sessions.back();
  }

  // Declaration order matters: app is built from runtime and main_thread, so both must come before
  // it and are destroyed after it.
  base::Runtime runtime{2, 1};
  shell::QueueMainThread main_thread;
  shell::App app{runtime, main_thread};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<testing::FakeProtection> protection = std::make_shared<testing::FakeProtection>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  base::testing::TempTree tree;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<HubDiscovery> discovery;
};

// Reads on a fresh start return empty lists and leave the registry file unwritten. Discover
// returns no devices and a null error.
TEST_F(CommandsFixture, ListStatesAndDiscoverOnAnEmptyStart) {
  EXPECT_EQ(text(run(bambu_states(*manager))), "[]");
  EXPECT_EQ(text(run(bambu_list(*discovery, *manager))), "[]");
  EXPECT_FALSE(std::filesystem::exists(tree.root() / kRegistryFile));
  EXPECT_EQ(text(run(bambu_discover(*discovery))), R"({"devices":[],"error":null})");
}

// A send-level add needs the serial to have been announced. The serial match is exact, so a longer
// serial is still not_seen. A whitespace-only name is rejected. With no name, the model's display
// name is used. Such a printer gets no worker and opens no session.
TEST_F(CommandsFixture, AddSendNeedsAnAnnouncement) {
  EXPECT_EQ(text(run(bambu_add_send(*discovery, *manager, "039000000000001", std::nullopt))), "error:not_seen");
  announce("039000000000001", "N2S");
  EXPECT_EQ(text(run(bambu_add_send(*discovery, *manager, "039000000000001", std::string(" \t ")))),
            "error:invalid_name");
  const std::string added = text(run(bambu_add_send(*discovery, *manager, "039000000000001", std::nullopt)));
  EXPECT_NE(added.find(R"("name":"A1")"), std::string::npos) << added;
  const std::string listed = text(run(bambu_list(*discovery, *manager)));
  EXPECT_NE(listed.find(R"("serial":"039000000000001","modelCode":"N2S","modelName":"A1","name":"A1","level":"send","host":null)"),
            std::string::npos)
      << listed;
  EXPECT_EQ(text(run(bambu_add_send(*discovery, *manager, "039000000000001", std::nullopt))), "error:duplicate");
  EXPECT_EQ(text(run(bambu_add_send(*discovery, *manager, "039000000000001x", std::nullopt))), "error:not_seen");
  EXPECT_EQ(text(run(bambu_states(*manager))), "[]") << "a send printer has no worker";
  EXPECT_TRUE(sessions.empty());
}

// An unknown id gives not_found even with an empty name, so the lookup comes before name checks.
// The name is stored trimmed. The 50ms sleep gives any stray state event time to arrive, and none
// may.
TEST_F(CommandsFixture, RenameTrimsAndSendsNothing) {
  ASSERT_EQ(add_control(), "bambu:01P00A391800001");
  const auto events = sink->events(kStateEvent).size();
  EXPECT_EQ(text(run(bambu_rename(*discovery, *manager, "bambu:nope", ""))), "error:not_found");
  EXPECT_EQ(text(run(bambu_rename(*discovery, *manager, "bambu:01P00A391800001", "   "))), "error:invalid_name");
  const auto renamed = text(run(bambu_rename(*discovery, *manager, "bambu:01P00A391800001", "  Цех 2  ")));
  EXPECT_NE(renamed.find(R"("name":"Цех 2")"), std::string::npos) << renamed;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->events(kStateEvent).size(), events);
}

// Each outcome path: unknown id, cancel sent as the "stop" print command and confirmed as null, a
// failure answer giving rejected plus its text, silence past the 100ms limit giving not_confirmed,
// and an offline session giving unreachable.
TEST_F(CommandsFixture, CommandsReachThePrinterAndTheirOutcomesComeBack) {
  EXPECT_EQ(text(run(bambu_command(*manager, "bambu:nope", drv::ControlCommand::Pause))), "error:not_found");
  ASSERT_EQ(add_control(), "bambu:01P00A391800001");
  auto session = last_session();

  auto cancel = start(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Cancel));
  auto request = session->next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["print"]["command"], "stop");
  session->answer(*request, "success");
  EXPECT_EQ(text(*cancel.get()), "null");

  auto pause = start(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Pause));
  request = session->next_request();
  ASSERT_TRUE(request);
  session->answer(*request, "failed", "busy printing");
  EXPECT_EQ(text(*pause.get()), "error:rejected:busy printing");

  EXPECT_EQ(text(run(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Resume))),
            "error:not_confirmed");

  session->set_connection(drv::PrinterConnection::Offline, false);
  EXPECT_EQ(text(run(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Resume))),
            "error:unreachable");
}

TEST_F(CommandsFixture, RemovingAWatchedPrinterDuringACommand) {
  ASSERT_EQ(add_control(), "bambu:01P00A391800001");
  auto session = last_session();
  // Long enough that only the removal, not the timeout, can end the pending pause.
  session->command_timeout = 10s;
  // The fake's handles are made at connect time: this request waits for its full limit.
  auto pause = start(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Pause));
  ASSERT_TRUE(session->next_request());
  // Removal must end the pending command well before its own 10s limit. The 5s wait checks this.
  EXPECT_EQ(text(run(bambu_remove(*discovery, *manager, "bambu:01P00A391800001"))), "null");
  ASSERT_EQ(pause.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text(*pause.get()), "error:unreachable");
  // Polls up to 500 times at 5ms, about 2.5s, for the session to close.
  for (int i = 0; i < 500 && !session->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(session->ended());
  const auto events = sink->events(kStateEvent).size();
  // A report arriving after removal must not turn into a state event.
  session->report(99.0f);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->events(kStateEvent).size(), events) << "no more events for a removed printer";
  EXPECT_EQ(text(run(bambu_states(*manager))), "[]");
  EXPECT_EQ(text(run(bambu_remove(*discovery, *manager, "bambu:01P00A391800001"))), "error:not_found");
  EXPECT_EQ(text(run(bambu_command(*manager, "bambu:01P00A391800001", drv::ControlCommand::Pause))), "error:not_found");
}

// A zero file-size limit makes the registry write fail. An unknown id still reports not_found,
// because the lookup precedes the write. A failed write leaves both the entry and its worker in
// place.
TEST_F(CommandsFixture, ARemoveThatCannotWriteKeepsThePrinter) {
  ASSERT_EQ(add_control(), "bambu:01P00A391800001");
  {
    base::testing::FileSizeLimit full(0);  // the atomic write cannot write a byte
    EXPECT_EQ(text(run(bambu_remove(*discovery, *manager, "bambu:S2"))), "error:not_found");
    EXPECT_EQ(text(run(bambu_remove(*discovery, *manager, "bambu:01P00A391800001"))), "error:open_failed");
  }
  EXPECT_NE(text(run(bambu_states(*manager))), "[]") << "its worker keeps running";
  EXPECT_NE(text(run(bambu_list(*discovery, *manager))), "[]");
}

// Path checks come before the handler check: a relative path gives not_a_file while no handler
// exists. After install, exactly one URL is opened, carrying the path and its file name.
TEST_F(CommandsFixture, BambuConnect) {
  EXPECT_EQ(text(run(bambu_connect_status(runtime, *discovery))), R"("missing")");
  const auto file = tree.write("job/A B.gcode.3mf", "x");
  EXPECT_EQ(text(run(bambu_connect_send(runtime, *discovery, file.string()))), "error:not_installed");
  EXPECT_EQ(text(run(bambu_connect_send(runtime, *discovery, "relative.gcode.3mf"))), "error:not_a_file");
  opener->installed = true;
  EXPECT_EQ(text(run(bambu_connect_status(runtime, *discovery))), R"("installed")");
  EXPECT_EQ(text(run(bambu_connect_send(runtime, *discovery, file.string()))), "null");
  std::lock_guard lock(opener->mutex);
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], bambu_connect_url(file.string(), "A B.gcode.3mf"));
}

}  // namespace
}  // namespace korvane::hub::bambu
