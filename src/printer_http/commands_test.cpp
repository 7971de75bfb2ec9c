// The nine commands as the dispatcher routes them: their state, argument errors, the
// synchronous cancels and the credentials file.
#include <chrono>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"
#include "lib/dispatcher.h"
#include "lib/test_fakes.h"
#include "platform/data_protection.h"
#include "printer_http/credentials.h"
#include "printer_http/state.h"

using namespace korvane;
using hub::testing::PendingCall;
using shell::Json;
using shell::Reply;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : runtime_(2, 1), app_(runtime_, main_) {
    app_.set_invoke_handler(hub::dispatch);
    env_.set("XDG_CONFIG_HOME", (tree_.root() / "config").string());
    env_.set("XDG_DATA_HOME", (tree_.root() / "data").string());
  }

  void manage_http() { app_.manage(*hub::printer_http::printer_http_new(runtime_.executor(), hub::Deployment{})); }

  Reply call(std::string command, shell::Body body = Json::object(), shell::Headers headers = {}) {
    PendingCall pending;
    auto invoke = pending.make(std::move(command), std::move(body));
    invoke.headers = std::move(headers);
    app_.invoke(std::move(invoke));
    EXPECT_EQ(pending.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return pending.future.get();
  }

  base::testing::TempTree tree_;
  base::testing::EnvOverride env_;
  base::Runtime runtime_;
  shell::QueueMainThread main_;
  shell::App app_;
};

}  // namespace

TEST_F(CommandsTest, EveryPrinterCommandNeedsTheState) {
  for (const char* name : {"printer_fetch", "printer_fetch_read", "printer_fetch_cancel", "printer_upload_open",
                           "printer_upload_chunk", "printer_upload_finish", "printer_upload_cancel"}) {
    auto r = call(name, Json{{"id", "x"}});
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << name;
    EXPECT_EQ(r.message, fmt::format("state not managed for field `http` on command `{}`. You must call `.manage()` "
                                     "before using this command",
                                     name));
  }
}

TEST_F(CommandsTest, ArgumentErrors) {
  manage_http();
  struct Case {
    const char* command;
    shell::Body body;
    std::string message;
  };
  const Case cases[] = {
      {"printer_fetch_read", Json::object(),
       "invalid args `id` for command `printer_fetch_read`: command printer_fetch_read missing required key id"},
      {"printer_fetch_cancel", Json{{"id", 5}},
       "invalid args `id` for command `printer_fetch_cancel`: invalid type: integer `5`, expected a string"},
      {"printer_upload_finish", shell::Bytes{1},
       "invalid args `id` for command `printer_upload_finish`: command printer_upload_finish expected a value for key id "
       "but the IPC call used a bytes payload"},
      {"printer_upload_open", Json{{"progress", "__CHANNEL__:1"}},
       "invalid args `upload` for command `printer_upload_open`: command printer_upload_open missing required key upload"},
      {"printer_upload_open", Json{{"upload", {{"id", "u"}, {"url", "http://10.0.0.1/"}, {"fileName", "f"}, {"size", 1}}}},
       "invalid args `progress` for command `printer_upload_open`: command printer_upload_open missing required key "
       "progress"},
      {"printer_upload_open", Json{{"upload", {{"id", "u"}}}, {"progress", "__CHANNEL__:1"}},
       "invalid args `upload` for command `printer_upload_open`: missing field `url`"},
      {"save_printer_credentials", Json{{"payload", nullptr}},
       "invalid args `payload` for command `save_printer_credentials`: invalid type: null, expected a string"},
      {"printer_fetch", Json{{"a", 1}}, "Expected raw bytes, got JSON"},
      {"printer_upload_chunk", shell::Bytes{1}, "printer_upload_chunk needs the Printer-Upload-Id header"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.body);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.command;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(CommandsTest, CancelsAnswerNullAtOnce) {
  manage_http();
  for (const char* name : {"printer_fetch_cancel", "printer_upload_cancel"}) {
    auto r = call(name, Json{{"id", "never-seen"}});
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name;
    EXPECT_TRUE(r.json.is_null());
  }
  // The placeholders refuse the ids for a while.
  auto open = call("printer_upload_open", Json{{"upload", {{"id", "never-seen"}, {"url", "http://10.0.0.1/"}, {"fileName", "f"}, {"size", 1}}},
                                              {"progress", "__CHANNEL__:1"}});
  EXPECT_EQ(open.message, "Request aborted");
}

TEST_F(CommandsTest, CredentialsThroughTheDispatcher) {
  auto protection = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "k.key")});
  app_.manage(protection);
  auto first = call("load_printer_credentials");
  ASSERT_EQ(first.kind, Reply::Kind::Json);
  EXPECT_EQ(first.json, "{}");
  EXPECT_TRUE(call("save_printer_credentials", Json{{"payload", "{\"k\":\"секрет\"}"}}).json.is_null());
  EXPECT_EQ(call("load_printer_credentials").json, "{\"k\":\"секрет\"}");
  auto file = tree_.root() / "config" / "tech.korvane.hub" / "printers" / "printer-credentials.json";
  auto stored = base::read_file(file);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(platform::is_protected(*stored));
}
