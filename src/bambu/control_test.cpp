/*
 * Tests the control entry points against a Manager whose probe and session opener are test
 * lambdas. The input checks for access codes, hosts, connect snapshots and command errors run on
 * their own. The fixture drives bambu_probe, bambu_add_control and bambu_update_code on the
 * runtime's executor and blocks the test thread on a future. It records each probed host and each
 * opened session target, so a test can count network traffic and see what a session was opened
 * with. A test sets probe replies through probe_answer and session behaviour through on_open, and
 * may change both between calls.
 */
#include "bambu/control.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "bambu/test_fakes.h"
#include "shell/runtime/main_thread.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::free_udp_port;

TEST(ControlInput, AccessCodes) {
  // Mixed case passes: the check looks only at length and character class.
  for (const char* good : {"12345678", "aB3dE6gH", "ABCDEFGH"}) EXPECT_TRUE(validate_access_code(good).ok()) << good;
  // Each bad code differs from a good one in a single way: 7 or 9 characters, a dash, two
  // non-ASCII bytes that make 9 bytes in all, a leading or trailing blank, or nothing at all.
  for (const char* bad : {"1234567", "123456789", "1234-678", "1234567\xC3\xA9", " 1234567", "1234567 ", ""})
    EXPECT_EQ(validate_access_code(bad).error(), "invalid_code") << bad;
}

TEST(ControlInput, Hosts) {
  // label63 is among the good hosts and label64 among the bad ones, so 63 bytes is the longest
  // label that passes.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Four labels of 63 and a last one of 1: 253 bytes; one more byte is too many.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Three 63-byte labels, three dots and a 61-byte label make 189 + 3 + 61 = 253 bytes; name254
  // adds one byte to the last label.
  const std::string name254 = name253 + "a";
  ASSERT_EQ(name253.size(), 253u);
  // A trailing dot still passes on the 253-byte name, so that dot is not counted. A leading zero
  // in a port ("08883") passes, while a leading zero in an IPv4 octet ("01") fails further down.
  for (const std::string& good :
       {std::string("192.168.1.20"), std::string("192.168.1.20:8883"), std::string("printer-1.local"),
        std::string("printer-1.local."), std::string("10.0.0.2:08883"), std::string("0.0.0.0"), label63,
        name253, name253 + "."})
    EXPECT_TRUE(validate_host(good).ok()) << good;
  // Among the failures: a hyphen at either end of a label, an underscore, an empty, zero, 65536 or
  // signed port, IPv6 in any form, an empty label, a lone dot, a non-ASCII name, overlong labels
  // or names, and a second colon.
  for (const std::string& bad :
       {std::string("192.168.1.256"), std::string("192.168.01.2"), std::string("1.2.3"), std::string("1.2.3.4.5"),
        std::string("-printer.local"), std::string("printer-.local"), std::string("my_printer"),
        std::string("192.168.1.20:"), std::string("192.168.1.20:0"), std::string("192.168.1.20:65536"),
        std::string("192.168.1.20:+88"), std::string("[::1]:8883"), std::string("::1"), std::string(""),
        std::string(" 192.168.1.20"), std::string("printer local"), std::string("a..b"), std::string("."),
        std::string("принтер"), label64, name254, std::string("10.0.0.2:88:83")})
    EXPECT_EQ(validate_host(bad).error(), "invalid_host") << bad;
}

// Only the connection is set and every report field is left at its default, so these snapshots
// show that the connection state alone never makes a session Ready.
drv::PrinterSnapshot snapshot_with(drv::PrinterConnection c) {
  drv::PrinterSnapshot s;
  s.connection = c;
  return s;
}

TEST(ControlInput, ConnectErrorCode) {
  using K = ConnectCheck::Kind;
  // Online with no report fields still waits: being connected does not prove that a first report
  // arrived.
  EXPECT_EQ(connect_error_code(snapshot_with(drv::PrinterConnection::Online)).kind, K::KeepWaiting);
  EXPECT_EQ(connect_error_code(snapshot_with(drv::PrinterConnection::Offline)).kind, K::KeepWaiting);
  // Each failing connection state gives its code, whatever report fields are present.
  EXPECT_EQ(connect_error_code(snapshot_with(drv::PrinterConnection::Unauthorized)).code, "auth_failed");
  EXPECT_EQ(connect_error_code(snapshot_with(drv::PrinterConnection::DeveloperModeOff)).code, "developer_mode_off");
  EXPECT_EQ(connect_error_code(snapshot_with(drv::PrinterConnection::HostUnavailable)).code, "unreachable");
  // Any sign of a first report makes an online session ready.
  const std::function<void(drv::PrinterSnapshot&)> reports[] = {
      [](auto& s) { s.activity = drv::PrinterActivity::Idle; },
      [](auto& s) { s.temps.nozzle.current = 21; },
      [](auto& s) { s.temps.nozzle.target = 200; },
      [](auto& s) { s.temps.bed.current = 21; },
      [](auto& s) { s.temps.bed.target = 60; },
      [](auto& s) { s.job = drv::PrinterJob{"x", 0, std::nullopt, std::nullopt}; },
      [](auto& s) { s.temps.chamber = drv::TempPair{}; },
      [](auto& s) { s.errors.push_back({}); },
  };
  // Each field on its own makes an Online snapshot Ready. The same field under Offline falls back
  // to KeepWaiting, so Ready needs both a report field and Online.
  for (const auto& report : reports) {
    auto s = snapshot_with(drv::PrinterConnection::Online);
    report(s);
    EXPECT_EQ(connect_error_code(s).kind, K::Ready);
    s.connection = drv::PrinterConnection::Offline;
    EXPECT_EQ(connect_error_code(s).kind, K::KeepWaiting);
  }
}

TEST(ControlInput, CommandErrorCode) {
  // The link error's text is dropped; only a rejection keeps the printer's text, after
  // "rejected:".
  EXPECT_EQ(command_error_code(drv::CommandError::link("нет связи")), "unreachable");
  EXPECT_EQ(command_error_code(drv::CommandError::not_confirmed()), "not_confirmed");
  EXPECT_EQ(command_error_code(drv::CommandError::rejected("busy printing")), "rejected:busy printing");
}

// The probe answers what the test says; a new session does what the test says on opening.
struct ControlFixture : ::testing::Test {
  ControlFixture() {
    app.set_page_sink(sink);
    ManagerSettings settings;
    // A 300 ms wait with 5 ms polls keeps each "timeout" case to about 300 ms.
    settings.connect_wait = 300ms;
    settings.connect_poll = 5ms;
    settings.state_poll_interval = 10ms;
    settings.publish_gap = 20ms;
    // The probe fake counts calls and records hosts before it answers with probe_answer. A test
    // that expects no traffic compares probes before and after its call.
    manager = std::make_unique<Manager>(
        runtime, std::make_shared<Registry>(tree.root(), std::make_shared<testing::FakeProtection>()),
        [this](PrinterStateEvent e) { app.emit(kStateEvent, to_json(e)); }, settings,
        [this](std::string host) -> asio::awaitable<drv::ProbeResult> {
          ++probes;
          probed_hosts.push_back(host);
          co_return probe_answer;
        },
        [this](const drv::SessionTarget& t) {
          // The opener can run on a runtime thread while the test thread reads sessions through
          // opened(), which takes the same mutex.
          std::lock_guard lock(mutex);
          targets.push_back(t);
          sessions.push_back(FakeSession::make(runtime.executor(), t));
          // on_open runs before the handle is returned, so a state it sets synchronously is
          // already in place when the caller first looks.
          if (on_open) on_open(*sessions.back());
          return sessions.back()->handle();
        });
    drv::DiscoverySettings ds;
    ds.bind_address = "127.0.0.1";
    // Discovery gets a free loopback UDP port, and the listener is not started here. The port
    // stays free until a successful add starts discovery.
    ds.port = free_udp_port();
    ds.receive_timeout = 20ms;
    // The port is kept so that listener_bound() can test whether anything holds it.
    port_ = ds.port;
    discovery = hub_discovery_new(app, ds, nullptr).discovery;
  }
  ~ControlFixture() override {
    // The destructor blocks until manager_shutdown completes, before any member is destroyed.
    asio::co_spawn(runtime.executor(), manager_shutdown(*manager), asio::use_future).get();
  }

  template <typename T>
  base::Result<T> run(asio::awaitable<base::Result<T>> op) {
    auto wrapped = [](asio::awaitable<base::Result<T>> inner) -> asio::awaitable<std::optional<base::Result<T>>> {
      co_return co_await std::move(inner);
    };
    // The test thread blocks on the future until the operation completes on the executor, then
    // moves the Result out of the optional that the wrapper produced.
    return *asio::co_spawn(runtime.executor(), wrapped(std::move(op)), asio::use_future).get();
  }
  base::Result<EntryView> add(std::string host, std::string serial, std::optional<std::string> name, std::string code) {
    return run(bambu_add_control(*manager, *discovery, std::move(host), std::move(serial), std::move(name), std::move(code)));
  }
  // The registry listing is dereferenced directly, so it is expected to succeed.
  std::vector<EntryView> saved() { return *registry_list(*manager->registry); }
  // Within this fixture only the discovery listener binds this port, so a held port means
  // discovery was started.
  bool listener_bound() const { return !testing::port_is_free(port()); }
  std::uint16_t port() const { return port_; }
  std::size_t opened() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
  bool wait_ended(const FakeSession& s) {
    // Polls at most 500 times 5 ms, about 2.5 s, before giving up.
    for (int i = 0; i < 500 && !s.ended(); ++i) std::this_thread::sleep_for(5ms);
    return s.ended();
  }

  base::Runtime runtime{2, 1};
  shell::QueueMainThread main_thread;
  shell::App app{runtime, main_thread};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  base::testing::TempTree tree;
  std::unique_ptr<Manager> manager;
  std::shared_ptr<HubDiscovery> discovery;
  std::uint16_t port_ = 0;

  std::atomic<int> probes{0};
  std::vector<std::string> probed_hosts;
  // The default probe answer has serial 01P00A391800001 and model code C12; the checks below see
  // the model name P1S for it.
  drv::ProbeResult probe_answer = drv::ProbeInfo{"01P00A391800001", std::string("C12")};
  // By default a new session reports at once, so adds and re-codings succeed unless a test
  // replaces this.
  std::function<void(FakeSession&)> on_open = [](FakeSession& s) { s.report(); };
  std::mutex mutex;
  std::vector<drv::SessionTarget> targets;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

TEST_F(ControlFixture, ProbeResultsAndCodes) {
  // The host is echoed with its port exactly as passed.
  auto ok = run(bambu_probe(*manager, "10.0.0.2:8883"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(base::json::dump(to_json(*ok)),
            R"({"serial":"01P00A391800001","modelName":"P1S","modelCode":"C12","host":"10.0.0.2:8883"})");
  // With no model code in the probe answer, both model name and model code come out as null.
  probe_answer = drv::ProbeInfo{"ZZZ00000001", std::nullopt};
  EXPECT_EQ(base::json::dump(to_json(*run(bambu_probe(*manager, "10.0.0.2")))),
            R"({"serial":"ZZZ00000001","modelName":null,"modelCode":null,"host":"10.0.0.2"})");
  const std::pair<drv::ProbeError::Kind, const char*> errors[] = {
      {drv::ProbeError::Kind::Unreachable, "unreachable"},
      {drv::ProbeError::Kind::NotBambu, "not_bambu"},
      {drv::ProbeError::Kind::Timeout, "timeout"},
  };
  // Each probe error kind maps to its short code, and the probe's own text is dropped.
  for (const auto& [kind, expected] : errors) {
    probe_answer = drv::ProbeError{kind, "the probe's own text"};
    EXPECT_EQ(run(bambu_probe(*manager, "10.0.0.2")).error(), expected);
  }
  const int before = probes;
  // Port 0 is rejected before any probe is sent.
  EXPECT_EQ(run(bambu_probe(*manager, "10.0.0.2:0")).error(), "invalid_host");
  EXPECT_EQ(probes, before) << "no traffic for a bad host";
  EXPECT_EQ(opened(), 0u) << "a probe opens no session";
}

TEST_F(ControlFixture, AddingAControlPrinter) {
  EXPECT_FALSE(listener_bound());
  // The name is trimmed: the JSON below shows "Цех" without the blanks.
  auto view = add("10.0.0.2", "01P00A391800001", std::string("  Цех  "), "12345678");
  ASSERT_TRUE(view.ok()) << view.error();
  // addedAt is taken from the view itself, because its value is set at add time.
  EXPECT_EQ(base::json::dump(to_json(*view)),
            R"({"id":"bambu:01P00A391800001","serial":"01P00A391800001","modelCode":"C12","modelName":"P1S",)"
            R"("name":"Цех","level":"control","host":"10.0.0.2","addedAt":")" + view->added_at + R"("})");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].host, "10.0.0.2");
  // The session target carries the model name that goes with the probe's model code C12.
  EXPECT_EQ(targets[0].modelName, "P1S");
  EXPECT_EQ(targets[0].accessCode, "12345678");
  EXPECT_TRUE(sink->wait_for(kStateEvent, 1)) << "the proving snapshot is published";
  EXPECT_TRUE(listener_bound()) << "a successful add starts discovery";
  // The session is not ended after the add returns, because a worker has taken it over.
  EXPECT_FALSE(sessions[0]->ended()) << "the worker took the session over";

  const int before = probes;
  // The duplicate check comes before the probe.
  EXPECT_EQ(add("10.0.0.2", "01P00A391800001", std::nullopt, "12345678").error(), "duplicate");
  EXPECT_EQ(probes, before) << "no traffic for a duplicate";
}

TEST_F(ControlFixture, InputFailuresComeFirstInTheirOrder) {
  // The checks run in order: code, then host, then name. The blank name fails as "invalid_name"
  // only once the code and host pass, and no failure here sends a probe or binds the listener.
  EXPECT_EQ(add("bad host", "S", std::string(" "), "short").error(), "invalid_code");
  EXPECT_EQ(add("bad host", "S", std::string(" "), "12345678").error(), "invalid_host");
  EXPECT_EQ(add("10.0.0.2", "S", std::string(" "), "12345678").error(), "invalid_name");
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(listener_bound());
}

TEST_F(ControlFixture, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string serial;
    std::function<void(FakeSession&)> on_open;
    const char* code;
  };
  // The lower-case serial fails against the probe's upper-case one, so serials are compared as
  // given. "Online without a report" and "Offline" both use up the 300 ms wait and give "timeout".
  const Case cases[] = {
      {"serial in lower case", "01p00a391800001", on_open, "serial_mismatch"},
      {"refused code", "01P00A391800001", [](FakeSession& s) { s.set_connection(drv::PrinterConnection::Unauthorized, false); }, "auth_failed"},
      {"developer mode", "01P00A391800001", [](FakeSession& s) { s.set_connection(drv::PrinterConnection::DeveloperModeOff, false); }, "developer_mode_off"},
      {"host unavailable", "01P00A391800001", [](FakeSession& s) { s.set_connection(drv::PrinterConnection::HostUnavailable, false); }, "unreachable"},
      {"online without a report", "01P00A391800001", [](FakeSession&) {}, "timeout"},
      {"offline", "01P00A391800001", [](FakeSession& s) { s.set_connection(drv::PrinterConnection::Offline, false); }, "timeout"},
  };
  for (const auto& c : cases) {
    on_open = c.on_open;
    const std::size_t before = opened();
    EXPECT_EQ(add("10.0.0.2", c.serial, std::nullopt, "12345678").error(), c.code) << c.what;
    EXPECT_TRUE(saved().empty()) << c.what;
    // A case may fail before any session opens. The check only waits for a session when one was
    // opened by this case.
    if (opened() > before) {
      EXPECT_TRUE(wait_ended(*sessions.back())) << c.what;
    }
  }
  // No failed add publishes a state event, leaves a printer state behind, or starts discovery.
  EXPECT_TRUE(sink->events(kStateEvent).empty());
  EXPECT_TRUE(asio::co_spawn(runtime.executor(), printer_states(*manager), asio::use_future).get().empty());
  EXPECT_FALSE(listener_bound());
}

TEST_F(ControlFixture, AShutdownDuringTheWaitIsUnreachable) {
  // The session never reports, so the add is still waiting when the shutdown comes.
  on_open = [](FakeSession&) {};
  auto pending = asio::co_spawn(
      runtime.executor(),
      [this]() -> asio::awaitable<std::string> {
        auto op = bambu_add_control(*manager, *discovery, "10.0.0.2", "01P00A391800001", std::nullopt, "12345678");
        auto r = co_await std::move(op);
        co_return r.ok() ? std::string("ok") : r.error();
      },
      asio::use_future);
  // Polls for up to about 1 s until a session opens, so the cancellation lands during the wait
  // rather than before it.
  for (int i = 0; i < 500 && opened() == 0; ++i) std::this_thread::sleep_for(2ms);
  manager->shutdown_token.cancel();
  // A shutdown during the wait is reported as "unreachable", and the session it opened is ended.
  EXPECT_EQ(pending.get(), "unreachable");
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(wait_ended(*sessions.back()));
}

TEST_F(ControlFixture, ASendPrinterIsRaisedInPlace) {
  // A send-level entry with model code C11 and a name is saved before the add.
  ASSERT_TRUE(registry_add(*manager->registry, "01P00A391800001", "C11", std::string("Полка"), std::nullopt).ok());
  const auto before = saved()[0];
  auto view = add("10.0.0.2:8883", "01P00A391800001", std::string("Другое"), "12345678");
  ASSERT_TRUE(view.ok()) << view.error();
  // The add raises the saved entry in place: its id, name and added_at are kept, and the add's own
  // name is ignored.
  EXPECT_EQ(view->id, before.id);
  EXPECT_EQ(view->name, "Полка");
  EXPECT_EQ(view->added_at, before.added_at);
  EXPECT_EQ(view->model_code, "C11") << "the saved model code, not the probe's";
  // The session target's model name, P1P, follows the saved C11 rather than the probe's C12.
  EXPECT_EQ(targets[0].modelName, "P1P");
  // The host passed to the add, port included, is now saved.
  EXPECT_EQ(view->host, "10.0.0.2:8883");
}

TEST_F(ControlFixture, TwoAddsOfOnePrinterTakeTurns) {
  on_open = [](FakeSession& s) {
    // The report comes 50 ms later on a detached thread, so both adds are waiting at the same
    // time. The session stays alive in the sessions vector, which keeps the captured reference
    // valid.
    std::thread([&s] {
      std::this_thread::sleep_for(50ms);
      s.report();
    }).detach();
  };
  auto first = asio::co_spawn(
      runtime.executor(),
      [this]() -> asio::awaitable<std::string> {
        auto op = bambu_add_control(*manager, *discovery, "10.0.0.2", "01P00A391800001", std::nullopt, "12345678");
        auto r = co_await std::move(op);
        co_return r.ok() ? std::string("ok") : r.error();
      },
      asio::use_future);
  auto second = asio::co_spawn(
      runtime.executor(),
      [this]() -> asio::awaitable<std::string> {
        auto op = bambu_add_control(*manager, *discovery, "10.0.0.2", "01P00A391800001", std::nullopt, "12345678");
        auto r = co_await std::move(op);
        co_return r.ok() ? std::string("ok") : r.error();
      },
      asio::use_future);
  std::vector<std::string> outcomes{first.get(), second.get()};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"duplicate", "ok"}));
  // Only one session was opened, so the losing add was told "duplicate" without opening one.
  EXPECT_EQ(opened(), 1u);
}

TEST_F(ControlFixture, ReCoding) {
  // S1 is saved with no host or code, and updating its code gives "not_found".
  ASSERT_TRUE(registry_add(*manager->registry, "S1", "", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(run(bambu_update_code(*manager, "bambu:S1", "12345678")).error(), "not_found");
  EXPECT_EQ(run(bambu_update_code(*manager, "bambu:nope", "12345678")).error(), "not_found");
  // The code is checked before the id is looked up, so a bad code on an unknown id still gives
  // "invalid_code".
  EXPECT_EQ(run(bambu_update_code(*manager, "bambu:nope", "1234")).error(), "invalid_code");

  ASSERT_TRUE(add("10.0.0.2", "01P00A391800001", std::nullopt, "12345678").ok());
  // The reference stays valid because the fixture's sessions vector keeps the FakeSession alive.
  auto& old_session = *sessions[0];

  // The saved address now answers with another printer: the old session keeps running.
  probe_answer = drv::ProbeInfo{"01P00A391800002", std::string("C12")};
  EXPECT_EQ(run(bambu_update_code(*manager, "bambu:01P00A391800001", "87654321")).error(), "serial_mismatch");
  on_open = [](FakeSession& s) { s.set_connection(drv::PrinterConnection::Unauthorized, false); };
  probe_answer = drv::ProbeInfo{"01P00A391800001", std::string("C12")};
  // A refused new code leaves the old session running and the saved code unchanged.
  EXPECT_EQ(run(bambu_update_code(*manager, "bambu:01P00A391800001", "87654321")).error(), "auth_failed");
  EXPECT_FALSE(old_session.ended());
  EXPECT_EQ(registry_session_target(*manager->registry, "bambu:01P00A391800001")->value().accessCode, "12345678");

  on_open = [](FakeSession& s) { s.report(); };
  auto view = run(bambu_update_code(*manager, "bambu:01P00A391800001", "87654321"));
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(registry_session_target(*manager->registry, "bambu:01P00A391800001")->value().accessCode, "87654321");
  EXPECT_EQ(targets.back().accessCode, "87654321");
  EXPECT_TRUE(wait_ended(old_session));
  EXPECT_FALSE(sessions.back()->ended());
  EXPECT_EQ(probed_hosts.back(), "10.0.0.2");
}

}  // namespace
}  // namespace korvane::hub::bambu
