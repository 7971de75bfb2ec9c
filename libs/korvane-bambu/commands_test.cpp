/*
 * Tests request formatting, the strict reading of reply ids, and send_command's outcomes end to
 * end. Rig builds a DriverHandle with no session behind it, and the test drives the io_context
 * itself. It pops queued requests as the printer would and feeds replies through route_reply as
 * the session task would. Rig::send spawns every command before the answering coroutine, and
 * io.run returns once each command has ended by reply, refusal or the short limit. log::Capture
 * records log lines so a test can check what was written.
 */
#include "korvane-bambu/commands.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "korvane-bambu/driver.h"

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSerial = "01P00A391800001";
// The counter's first value: the first command sends 1000123 and the next 1000124.
constexpr std::uint64_t kFirstId = 1'000'123;

// Builds a reply report. An empty command or reason leaves that member out, and sequence_id keeps
// its JSON type, string or number.
std::string reply(std::string_view command, std::string_view result, std::string_view reason, json sequence_id) {
  json print{{"result", result}, {"sequence_id", sequence_id}};
  if (!command.empty()) print["command"] = command;
  if (!reason.empty()) print["reason"] = reason;
  return json{{"print", print}}.dump();
}

// A handle with no session behind it: the test plays the session task and the printer.
struct Rig {
  // The 200 ms default keeps unanswered cases short; tests in which the limit must not end the
  // wait pass 10 s.
  explicit Rig(std::chrono::milliseconds limit = 200ms) {
    // Room for 16 requests, which the full-queue test fills.
    queue = std::make_shared<RequestQueue>(io.get_executor(), 16, 65536);
    handle.serial = kSerial;
    handle.state = std::make_shared<SessionState>(new_report_state(kSerial, "C12"));
    // Marked connected so send_command passes its first check.
    handle.state->connected = true;
    handle.client = MqttRequests(queue);
    handle.waiters = std::make_shared<WaiterTable>();
    handle.next_sequence_id = std::make_shared<std::atomic<std::uint64_t>>(kFirstId);
    handle.command_timeout = limit;
  }

  // Hands a report to the reply router as the session task would.
  void report(const std::string& payload) {
    route_reply(json::parse(payload), kSerial, *handle.waiters, *handle.state);
  }

  // The next queued request, as soon as there is one.
  asio::awaitable<MqttRequest> next_request() {
    // Polls every millisecond, since requests are only taken with try_pop.
    asio::steady_timer timer(io);
    for (;;) {
      if (auto r = queue->try_pop()) co_return *r;
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Sends every command at once; `answer` sees each request as the printer gets it and may act.
  std::vector<CommandResult> send(std::vector<ControlCommand> commands,
                                  std::function<void(const MqttRequest&, std::size_t index)> answer = {}) {
    // Each slot stays empty until its command ends, and one still empty after io.run reads as the
    // link error "did not finish".
    std::vector<std::optional<CommandResult>> results(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      asio::co_spawn(io, send_command(handle, commands[i]), [&results, i](std::exception_ptr e, CommandResult r) {
        // An exception from a command is rethrown out of io.run instead of leaving a result empty.
        if (e) std::rethrow_exception(e);
        results[i] = std::move(r);
      });
    }
    if (answer) {
      // Spawned after the commands, so their requests are already queued when it runs. It answers
      // exactly as many requests as there are commands.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < commands.size(); ++i) {
          requests.push_back(co_await next_request());
          answer(requests.back(), i);
        }
      }, asio::detached);
    }
    io.run();
    // Lets the same rig run again, as the online test does with two sends.
    io.restart();
    std::vector<CommandResult> out;
    for (auto& r : results) out.push_back(r.value_or(CommandError::link("did not finish")));
    return out;
  }

  asio::io_context io;
  std::shared_ptr<RequestQueue> queue;
  DriverHandle handle;
  std::vector<MqttRequest> requests;
};

// Flattens a result to one comparable string, e.g. "Rejected: busy" or "Link: " followed by the
// message.
std::string error_text(const CommandResult& r) {
  if (r.ok()) return "ok";
  switch (r.error().kind) {
    case CommandError::Kind::Link: return "Link: " + r.error().text;
    case CommandError::Kind::NotConfirmed: return "NotConfirmed";
    case CommandError::Kind::Rejected: return "Rejected: " + r.error().text;
  }
  return "?";
}

TEST(CommandRequest, IsCompactAlphabeticalAndCarriesTheIdAsText) {
  // Members in alphabetical order, an empty param, and the id written as a JSON string.
  EXPECT_EQ(command_request(ControlCommand::Pause, 1'000'123),
            R"({"print":{"command":"pause","param":"","sequence_id":"1000123"}})");
  EXPECT_EQ(command_request(ControlCommand::Resume, 7), R"({"print":{"command":"resume","param":"","sequence_id":"7"}})");
  EXPECT_EQ(command_request(ControlCommand::Cancel, 1'999'999'999),
            R"({"print":{"command":"stop","param":"","sequence_id":"1999999999"}})");
  EXPECT_EQ(pushall_request(), R"({"pushing":{"command":"pushall","sequence_id":"0"}})");
  EXPECT_EQ(report_topic("AB-1"), "device/AB-1/report");
  EXPECT_EQ(request_topic("AB-1"), "device/AB-1/request");
  EXPECT_EQ(debug_text(ControlCommand::Cancel), "Cancel");
  EXPECT_EQ(wire_name(ControlCommand::Cancel), "stop");
}

TEST(ParseReply, ReadsTheSequenceIdStrictly) {
  struct Case {
    const char* report;
    std::optional<std::uint64_t> id;  // nothing: no reply
  };
  // Floats are refused even when whole. 18446744073709551616 exceeds uint64, so the JSON library
  // reads it as floating point and it is refused too. String ids allow leading zeros and one '+',
  // nothing more.
  const Case cases[] = {
      {R"({"print":{"result":"success","sequence_id":1000123}})", 1'000'123},
      {R"({"print":{"result":"success","sequence_id":"1000123"}})", 1'000'123},
      {R"({"print":{"result":"success","sequence_id":"+1000123"}})", 1'000'123},
      {R"({"print":{"result":"success","sequence_id":"0001000123"}})", 1'000'123},
      {R"({"print":{"result":"success","sequence_id":"+001000123"}})", 1'000'123},
      {R"({"print":{"result":"success","sequence_id":18446744073709551615}})", 18'446'744'073'709'551'615u},
      {R"({"print":{"result":"success","sequence_id":"18446744073709551615"}})", 18'446'744'073'709'551'615u},
      {R"({"print":{"result":"success","sequence_id":"18446744073709551616"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":18446744073709551616}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":"-1000123"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":-1}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":1000123.5}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":1000123.0}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":1.000123e6}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":""}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":"+"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":"-"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":"++1"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":" 1"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":"12a"}})", std::nullopt},
      {R"({"print":{"result":"success","sequence_id":null}})", std::nullopt},
      {R"({"print":{"result":"success"}})", std::nullopt},
      {R"({"print":{"result":1,"sequence_id":"1"}})", std::nullopt},
      {R"({"print":{"sequence_id":"1"}})", std::nullopt},
      {R"({"print":"result"})", std::nullopt},
      {R"({"pushing":{"result":"success","sequence_id":"1"}})", std::nullopt},
      {R"([{"print":{"result":"success","sequence_id":"1"}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_reply(json::parse(c.report));
    EXPECT_EQ(parsed.has_value(), c.id.has_value()) << c.report;
    if (parsed && c.id) {
      EXPECT_EQ(parsed->sequence_id, *c.id) << c.report;
    }
  }
  const auto full = parse_reply(json::parse(
      R"({"print":{"command":"pause","result":"failed","reason":"busy","sequence_id":"5"}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->command, "pause");
  EXPECT_EQ(full->result, "failed");
  EXPECT_EQ(full->reason, "busy");
  // A non-string command or reason reads as empty, while the string result "ok" still makes the
  // report a reply.
  const auto odd = parse_reply(json::parse(R"({"print":{"command":1,"result":"ok","reason":[],"sequence_id":"5"}})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->command, "");
  EXPECT_EQ(odd->reason, "");
}

TEST(SendCommand, TheReplyDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::string reply;  // empty: the printer stays silent
    std::string outcome;
    PrinterConnection connection;
    std::string log;  // a warn line expected, if any
  };
  // Each case sends one Pause with id 1000123 and reports its reply right after the request is
  // queued. Only the same id and, ignoring case, the same command match; any other reply leaves
  // the command to time out as NotConfirmed.
  const Case cases[] = {
      {"accepted in capitals", reply("pause", "SUCCESS", "", "1000123"), "ok", PrinterConnection::Online, ""},
      {"id as a JSON number", reply("PAUSE", "success", "", 1'000'123), "ok", PrinterConnection::Online, ""},
      {"rejected with a reason", reply("pause", "failed", "busy", "+1000123"), "Rejected: busy",
       PrinterConnection::Online,
       "принтер отклонил команду serial=01P00A391800001 command=Pause sequence_id=1000123 reason=busy"},
      {"rejected without a reason", reply("pause", "failed", "", "1000123"), "Rejected: failed",
       PrinterConnection::Online, "reason=failed"},
      {"developer mode off", reply("pause", "failed", "MQTT message Verification Failed", "1000123"),
       "Rejected: MQTT message Verification Failed", PrinterConnection::DeveloperModeOff, ""},
      {"answer to another command", reply("resume", "success", "", "1000123"), "NotConfirmed",
       PrinterConnection::Online,
       "принтер не подтвердил команду за отведённое время serial=01P00A391800001 command=Pause sequence_id=1000123"},
      {"answer without a command", reply("", "success", "", "1000123"), "NotConfirmed", PrinterConnection::Online, ""},
      {"answer with another id", reply("pause", "success", "", "1000124"), "NotConfirmed", PrinterConnection::Online,
       ""},
      {"no answer", "", "NotConfirmed", PrinterConnection::Online, ""},
  };
  // A fresh Capture and Rig per case, so logs, ids and connection state start over.
  for (const Case& c : cases) {
    log::Capture capture;
    Rig rig;
    const auto results = rig.send({ControlCommand::Pause}, [&](const MqttRequest&, std::size_t) {
      if (!c.reply.empty()) rig.report(c.reply);
    });
    EXPECT_EQ(error_text(results[0]), c.outcome) << c.name;
    ASSERT_EQ(rig.requests.size(), 1u) << c.name;
    EXPECT_EQ(rig.requests[0].topic, "device/01P00A391800001/request") << c.name;
    EXPECT_EQ(rig.requests[0].payload, R"({"print":{"command":"pause","param":"","sequence_id":"1000123"}})");
    EXPECT_EQ(rig.handle.state->report.connection, c.connection) << c.name;
    // However the command ended, its waiter guard has emptied the table.
    EXPECT_TRUE(rig.handle.waiters->waiting().empty()) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.contains(c.log)) << c.name;
    }
  }
}

TEST(SendCommand, FailsAtOnceWithoutASession) {
  Rig rig;
  // With the session disconnected, send_command refuses before it takes an id or queues anything.
  rig.handle.state->connected = false;
  const auto results = rig.send({ControlCommand::Resume});
  EXPECT_EQ(error_text(results[0]), "Link: нет связи с принтером");
  EXPECT_EQ(rig.handle.next_sequence_id->load(), kFirstId) << "the counter is not touched";
  EXPECT_EQ(rig.queue->size(), 0u);
}

TEST(SendCommand, AFullQueueRefusesTheRequestAndDropsTheWaiter) {
  Rig rig;
  // Fills all 16 places, so the command's publish is refused.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(rig.handle.client.publish("t", "{}"));
  const auto results = rig.send({ControlCommand::Cancel});
  EXPECT_EQ(error_text(results[0]), "Link: команда не ушла: request queue is full (16 requests waiting)");
  EXPECT_TRUE(rig.handle.waiters->waiting().empty());
  // The id was taken before the publish was refused.
  EXPECT_EQ(rig.handle.next_sequence_id->load(), kFirstId + 1) << "the id was taken all the same";
}

TEST(SendCommand, CommandsAtOnceGetConsecutiveIdsAndTheirOwnAnswers) {
  log::Capture capture;
  Rig rig;
  const auto results = rig.send({ControlCommand::Pause, ControlCommand::Cancel}, [&](const MqttRequest&, std::size_t i) {
    // Answers only once both requests are queued, so both waiters are in the table. The replies
    // then arrive in reverse order and still reach their own command by id.
    if (i == 0) return;
    EXPECT_EQ(rig.handle.waiters->waiting(),
              (std::vector<std::pair<std::uint64_t, std::string>>{{1'000'123, "pause"}, {1'000'124, "stop"}}));
    rig.report(reply("stop", "failed", "no print", "1000124"));
    rig.report(reply("pause", "success", "", "1000123"));
  });
  EXPECT_EQ(error_text(results[0]), "ok");
  EXPECT_EQ(error_text(results[1]), "Rejected: no print");
  EXPECT_EQ(rig.requests[0].payload, command_request(ControlCommand::Pause, 1'000'123));
  EXPECT_EQ(rig.requests[1].payload, command_request(ControlCommand::Cancel, 1'000'124));
  // Logged after stop was taken, so only pause is still waiting.
  EXPECT_TRUE(capture.contains("ответ принтера на команду serial=01P00A391800001 sequence_id=1000124 command=stop "
                               "result=failed reason=no print matched=true waiting=[(1000123, \"pause\")]"));
}

TEST(SendCommand, AWaiterDroppedWithoutAnOutcomeEndsAsLink) {
  // A 10 s limit, so only the dropped sender can end the wait within the test.
  Rig rig(10s);
  const auto results = rig.send({ControlCommand::Pause}, [&](const MqttRequest&, std::size_t) {
    // Another entry under the same id replaces and drops this command's sender.
    rig.handle.waiters->insert(kFirstId, "pause", OutcomeSender(nullptr));
  });
  // Dropping the replaced sender closed the slot without a value.
  EXPECT_EQ(error_text(results[0]), "Link: сессия с принтером закрылась");
}

TEST(SendCommand, AnAbandonedCommandLeavesTheTableAtOnce) {
  Rig rig(10s);
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(rig.io, send_command(rig.handle, ControlCommand::Pause),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, CommandResult) { aborted = e != nullptr; }));
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.next_request();
    EXPECT_EQ(rig.handle.waiters->waiting().size(), 1u);
    // Emitted once the request is queued, when the waiter is already registered.
    cancel.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  rig.io.run();
  EXPECT_TRUE(aborted);
  // The WaiterGuard removed the entry as the frame was destroyed, without waiting for the 10 s
  // limit.
  EXPECT_TRUE(rig.handle.waiters->waiting().empty());
}

TEST(RouteReply, ALateReplyIsOnlyLogged) {
  log::Capture capture;
  Rig rig;
  // No reply is given, so the command times out first.
  EXPECT_EQ(error_text(rig.send({ControlCommand::Pause})[0]), "NotConfirmed");
  // Matched, this reason would set DeveloperModeOff; arriving after the timeout, it only reaches
  // the log.
  rig.report(reply("pause", "failed", "verification failed", "1000123"));
  EXPECT_TRUE(capture.contains("sequence_id=1000123 command=pause result=failed reason=verification failed "
                               "matched=false waiting=[]"));
  EXPECT_EQ(rig.handle.state->report.connection, PrinterConnection::Online) << "an unmatched reply changes nothing";
}

TEST(RouteReply, AnAcceptedReplyRestoresOnlineOnlyWhileConnected) {
  for (const bool connected : {true, false}) {
    Rig rig;
    // This send gets no reply and times out, leaving DeveloperModeOff and the case's connected
    // value behind.
    rig.send({ControlCommand::Pause}, [&](const MqttRequest&, std::size_t) {
      std::lock_guard lock(rig.handle.state->mutex);
      rig.handle.state->report.connection = PrinterConnection::DeveloperModeOff;
      rig.handle.state->connected = connected;
    });
    // The wait ran out; a fresh command is answered at once.
    rig.handle.state->connected = true;
    // The callback sets connected only after the request is queued, and before the reply to
    // 1000124 arrives, so the router sees the case's value.
    rig.send({ControlCommand::Pause}, [&](const MqttRequest&, std::size_t) {
      rig.handle.state->connected = connected;
      rig.report(reply("pause", "success", "", "1000124"));
    });
    // Online returns only when the session stayed connected.
    EXPECT_EQ(rig.handle.state->report.connection,
              connected ? PrinterConnection::Online : PrinterConnection::DeveloperModeOff);
  }
}

TEST(RouteReply, AReplyWithoutAReadableIdIsLoggedMemberByMember) {
  log::Capture capture;
  Rig rig;
  // The id -5 is a negative integer, so no reply is parsed, but print.result makes the report
  // loggable. Members are written as JSON text, and the absent reason as kAbsent.
  rig.report(R"({"print":{"command":"pause","result":"success","sequence_id":-5}})");
  EXPECT_TRUE(capture.contains("ответ принтера без читаемого sequence_id: сверить с командой нечем "
                               "serial=01P00A391800001 command=\"pause\" sequence_id=-5 result=\"success\" reason=<нет>"));
  // A result nested as deep as a megabyte allows is written out, not followed on the stack.
  {
    // Stops writing to standard output for the deep line while Capture still records it.
    log::Config quiet;
    quiet.to_stdout = false;
    log::init(quiet);
    const std::size_t depth = 400'000;
    const std::string deep = R"({"print":{"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    rig.report(deep);
    // The result is an array rather than a string, so this report also takes the unreadable-reply
    // path.
    EXPECT_TRUE(capture.contains("result=[[[[")) << "logged";
    log::init(log::Config{});
    log::shutdown();  // back to standard error
  }
  // Reports that carry no reply at all are not logged.
  const auto before = capture.lines().size();
  // With no result member the report is not a reply, so nothing is logged.
  rig.report(R"({"print":{"gcode_state":"RUNNING"}})");
  // An array report returns before any member lookup.
  rig.report(R"([1,2])");
  EXPECT_EQ(capture.lines().size(), before);
}

}  // namespace
}  // namespace korvane::bambu
