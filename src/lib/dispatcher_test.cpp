/*
 * Drives hub::dispatch end to end through a shell::App, checking the exact reply kind and message
 * each command gives for good and bad input. A fixture builds the app with fake network, opener
 * and desktop services and points the XDG data and config roots into a temporary tree, so every
 * file a command writes lands inside it. Its call helper sends one invocation and blocks on the
 * reply, which works for main-thread, task and blocking-pool commands alike. Derived fixtures add
 * the G-code staging store or annotation state before their commands run. Tests that need a dialog
 * answered run the queued main thread themselves.
 */
#include "lib/dispatcher.h"

#include "base/json.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_support.h"
#include "gcode_stage/store.h"
#include "lib/paths.h"
#include "lib/small_commands.h"
#include "lib/test_fakes.h"
#include "shell/plugins/fakes.h"
#include "shell/runtime/host.h"
#include "velquist-labels/store.h"
#include "velquist_commands/account_key.h"

namespace fs = std::filesystem;
using namespace korvane;
using hub::testing::FakeNetwork;
using hub::testing::FakeOpener;
using hub::testing::PendingCall;
using shell::Json;
using shell::Reply;

namespace {

using base::testing::TempTree;

// Shared fixture: an App whose invoke handler is hub::dispatch, with fakes standing in for the
// host services and desktop.
class DispatcherTest : public ::testing::Test {
 protected:
  // The environment variables are set in the body, after the members exist, so path lookups made
  // by commands during a test resolve under tree_. tree_ is declared first, so it outlives
  // everything built on top of it.
  DispatcherTest() : runtime_(2, 1), app_(runtime_, main_) {
    // Without this handler the app would not route any command to the dispatcher.
    app_.set_invoke_handler(hub::dispatch);
    services_->opener = opener_;
    services_->network = network_;
    // Battery state is read from this folder, so PowerOnBattery can build its own sysfs-like
    // layout inside the temporary tree.
    services_->power_supply_root = tree_.root() / "power_supply";
    app_.manage(services_);
    // "main" is the only window the fake desktop knows; commands that need a calling window look
    // it up by the invocation's window name.
    desktop_->add("main");
    app_.manage<shell::Desktop>(desktop_);
    ::setenv("XDG_DATA_HOME", (tree_.root() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tree_.root() / "config").c_str(), 1);
  }

  // Sends one command as if from the given window and waits for its reply, whichever thread or
  // pool answers it. A reply slower than ten seconds fails the test instead of passing silently.
  Reply call(std::string command, shell::Body body = Json::object(), std::string window = "main") {
    PendingCall pending;
    auto invoke = pending.make(std::move(command), std::move(body));
    invoke.window = std::move(window);
    app_.invoke(std::move(invoke));
    EXPECT_EQ(pending.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return pending.future.get();
  }


  TempTree tree_;
  base::Runtime runtime_;
  shell::QueueMainThread main_;
  shell::App app_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<hub::HostServices> services_ = std::make_shared<hub::HostServices>();
  std::shared_ptr<shell::plugins::testing::FakeDesktop> desktop_ =
      std::make_shared<shell::plugins::testing::FakeDesktop>();
};

}  // namespace

// Each variant differs from a known command only by case, a missing letter, a trailing space or a
// plugin prefix, and the empty name is included. All of them must fall through to the app's
// not-found reply, proving that the dispatcher neither folds, trims nor strips anything.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"BAMBU_LIST", "bambu_lis", "power_on_battery ", "Power_on_battery", "plugin:x|y", ""}) {
    auto r = call(name);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << name;
    EXPECT_EQ(r.message, fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatcherTest, LocalAddressesKeepPrivateOnesInOrder) {
  network_->addresses = {
      FakeNetwork::v4("lo", {127, 0, 0, 1}),
      FakeNetwork::v4("eth0", {169, 254, 3, 4}),
      FakeNetwork::v4("eth0", {192, 168, 1, 20}),
      FakeNetwork::v4("eth0", {8, 8, 8, 8}),
      FakeNetwork::v4("vpn", {100, 64, 1, 2}),
      FakeNetwork::v4("vpn", {100, 128, 0, 1}),
      FakeNetwork::v4("eth1", {10, 0, 0, 5}),
      FakeNetwork::v4("eth2", {10, 0, 0, 5}),
      FakeNetwork::v4("down", {10, 9, 9, 9}, /*up=*/false),
      FakeNetwork::v4("new", {10, 8, 8, 8}, true, /*tentative=*/true),
      FakeNetwork::v4("eth3", {172, 16, 0, 1}),
      FakeNetwork::v4("eth3", {172, 32, 0, 1}),
  };
  // The log capture checks that the same four kept addresses are also logged, in the same order.
  base::log::Capture cap;
  auto r = call("local_ipv4_addresses");
  ASSERT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.json, Json::parse(R"(["192.168.1.20","100.64.1.2","10.0.0.5","172.16.0.1"])"));
  EXPECT_TRUE(cap.contains(
      "Локальные адреса для поиска принтеров: [\"192.168.1.20\", \"100.64.1.2\", \"10.0.0.5\", \"172.16.0.1\"]"));
}

// A listing error does not fail the command: the reply is an empty array and the error text is
// logged.
TEST_F(DispatcherTest, FailedListingAnswersAnEmptyList) {
  network_->error = "Operation not permitted";
  base::log::Capture cap;
  auto r = call("local_ipv4_addresses");
  EXPECT_EQ(r.json, Json::array());
  EXPECT_TRUE(cap.contains("Не удалось перечислить сетевые интерфейсы: Operation not permitted"));
}

// Each case rebuilds the power_supply folder from scratch so that files from the previous case
// cannot leak in. A folder with no entries counts as mains power. A battery only counts while the
// mains supply reports online as 0.
TEST_F(DispatcherTest, PowerOnBattery) {
  auto root = tree_.root() / "power_supply";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool on_battery;
  } cases[] = {
      {"desktop", {}, false},
      {"laptop on mains", {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Charging"}}, false},
      {"laptop unplugged", {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Discharging"}}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    // Values are written with a trailing newline, as sysfs files have one, so the reader must
    // tolerate it.
    for (const auto& [file, text] : c.files) tree_.write(fs::path("power_supply") / file, text + "\n");
    auto r = call("power_on_battery");
    ASSERT_EQ(r.kind, Reply::Kind::Json) << c.name;
    EXPECT_EQ(r.json, Json(c.on_battery)) << c.name;
  }
}

// The logs folder does not exist beforehand; the command creates it under the data root and hands
// exactly that path to the opener.
TEST_F(DispatcherTest, OpenLogsFolderCreatesAndOpensIt) {
  auto r = call("open_logs_folder");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(r.json, Json(nullptr));
  auto logs = tree_.root() / "data" / "tech.korvane.hub" / "logs";
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{logs.string()});

  // An opener failure is passed back verbatim as the failure message.
  opener_->fail = "No application is registered as handling this file";
  EXPECT_EQ(call("open_logs_folder").message, "No application is registered as handling this file");
}

// A plain file sits where the application folder belongs, so creating the logs folder fails. The
// OS error text becomes the reply and nothing is opened.
TEST_F(DispatcherTest, OpenLogsFolderReportsAFolderThatCannotBeMade) {
  tree_.write("data/tech.korvane.hub", "a file where the folder belongs");
  auto r = call("open_logs_folder");
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.message, "Not a directory");
}

// A bare app with nothing managed: the command's missing services state is reported with both the
// field and the command named, instead of crashing.
TEST_F(DispatcherTest, MissingStateNamesTheCommand) {
  base::Runtime rt(1, 1);
  shell::QueueMainThread main;
  shell::App bare(rt, main);
  bare.set_invoke_handler(hub::dispatch);
  PendingCall pending;
  bare.invoke(pending.make("local_ipv4_addresses"));
  EXPECT_EQ(pending.future.get().message,
            "state not managed for field `services` on command `local_ipv4_addresses`. You must call `.manage()` "
            "before using this command");
}

// printers_dir creates its folder under the config root with mode 0700, so only the owner can list
// or enter it.
TEST(PrintersDir, IsPrivateAndUnderTheRoamingFolder) {
  TempTree tree;
  ::setenv("XDG_CONFIG_HOME", (tree.root() / "cfg").c_str(), 1);
  auto dir = hub::printers_dir();
  EXPECT_EQ(dir, tree.root() / "cfg" / "tech.korvane.hub" / "printers");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- Print reports and label sheets ----

namespace {

// A minimal valid report: one A4 page (210 by 297 mm) holding one text item, with empty rule and
// image lists.
const char* kReportDoc =
    R"({"pageWidthMm":210,"pageHeightMm":297,"pages":[{"texts":[{"x":10,"baseline":20,"sizePt":12,"text":"Протокол","gray":0}],"rules":[],"images":[]}],"images":[]})";

}  // namespace

// Every argument is parsed before any rendering. A bad doc or suggestedName fails with the
// serde-style message naming that key, and a missing key fails too, not only a wrong one. Nothing
// is logged and nothing is opened. doc is checked before suggestedName. A label sheet doc is a
// three-element array, so two elements are refused by length.
TEST_F(DispatcherTest, DocumentCommandsReadEveryArgumentFirst) {
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  } cases[] = {
      {"save_print_report", R"({"suggestedName":"a.pdf"})",
       "invalid args `doc` for command `save_print_report`: command save_print_report missing required key doc"},
      {"save_print_report", R"({"doc":{"pageWidthMm":210,"pageHeightMm":297,"pages":[]},"suggestedName":"a.pdf"})",
       "invalid args `doc` for command `save_print_report`: missing field `images`"},
      {"save_print_report", R"({"doc":{"pageWidthMm":210,"pageHeightMm":297,"pages":[],"images":[]},"suggestedName":null})",
       "invalid args `suggestedName` for command `save_print_report`: invalid type: null, expected a string"},
      {"save_print_report", R"({"doc":{"pageWidthMm":210,"pageHeightMm":297,"pages":[],"images":[]}})",
       "invalid args `suggestedName` for command `save_print_report`: command save_print_report missing required key "
       "suggestedName"},
      {"save_label_sheet", R"({"doc":[10, 10],"suggestedName":"a.pdf"})",
       "invalid args `doc` for command `save_label_sheet`: invalid length 2, expected struct LabelSheetDoc with 3 elements"},
      {"save_label_sheet", R"({"doc":[10, 10, []],"suggestedName":5})",
       "invalid args `suggestedName` for command `save_label_sheet`: invalid type: integer `5`, expected a string"},
      {"print_print_report", R"({"doc":"report"})",
       "invalid args `doc` for command `print_print_report`: invalid type: string \"report\", expected struct ReportDoc"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    auto r = call(c.command, Json::parse(c.args));
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.command;
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(capture.lines().empty()) << c.command;  // nothing rendered, nothing logged
  }
  EXPECT_TRUE(opener_->opened().empty());
}

// With no dialog involved, the report is rendered into the local application data folder under a
// name starting print-report-, then opened. The first eight bytes prove a PDF was written.
TEST_F(DispatcherTest, PrintPrintReportWritesIntoTheLocalApplicationFolder) {
  auto r = call("print_print_report", Json::parse(std::string(R"({"doc":)") + kReportDoc + "}"));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(r.json, Json(nullptr));
  auto opened = opener_->opened();
  ASSERT_EQ(opened.size(), 1u);
  fs::path file(opened[0]);
  EXPECT_EQ(file.parent_path(), tree_.root() / "data" / "tech.korvane.hub");
  EXPECT_TRUE(file.filename().string().starts_with("print-report-"));
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, "%PDF-1.7");
}

// A webview named "preview" is not a desktop window, so the command fails. Because the window is
// checked before the document, even the invalid doc "report" gets the window error instead of an
// argument error.
TEST_F(DispatcherTest, PrintPrintReportNeedsACallingWindow) {
  const std::string args = std::string(R"({"doc":)") + kReportDoc + "}";
  // A web view that is no window of the desktop, and a desktop with no windows at all; the window
  // is read before the document.
  for (const char* body : {args.c_str(), R"({"doc":"report"})"}) {
    auto r = call("print_print_report", Json::parse(body), "preview");
    EXPECT_EQ(r.kind, Reply::Kind::Failure);
    EXPECT_EQ(r.message, "current webview is not a WebviewWindow");
  }
  // With no windows at all, even the default "main" caller fails, and nothing is ever opened.
  desktop_->windows.clear();
  auto r = call("print_print_report", Json::parse(args));
  EXPECT_EQ(r.message, "current webview is not a WebviewWindow");
  EXPECT_TRUE(opener_->opened().empty());
}

// The save dialog must be answered asynchronously on the main thread. The test therefore runs
// main_ itself until the resolver quits it, instead of blocking on call().
TEST_F(DispatcherTest, SavePrintReportAsksThroughTheDesktopDialog) {
  // The dialog is answered on the main thread, which this test runs.
  struct AnswerAtOnce : shell::Dialogs {
    fs::path chosen;
    shell::MainThread* main = nullptr;
    void open(const std::string&, shell::OpenDialogOptions, OpenDone) override {}
    // Records the proposed default path and posts the chosen path back through the main thread, as
    // a real dialog completion would arrive.
    void save(const std::string&, shell::SaveDialogOptions options, SaveDone done) override {
      proposed = options.default_path.value_or("");
      main->post([done, chosen = chosen] { done(std::optional<fs::path>(chosen)); });
    }
    fs::path proposed;
  };
  auto dialogs = std::make_shared<AnswerAtOnce>();
  dialogs->chosen = tree_.root() / "saved.pdf";
  dialogs->main = &main_;
  app_.manage<shell::Dialogs>(dialogs);
  std::promise<Reply> promise;
  shell::Invoke invoke;
  invoke.command = "save_print_report";
  // The suggested name carries a folder part, out/; only its file name May.pdf may be proposed to
  // the dialog.
  invoke.body = Json::parse(std::string(R"({"doc":)") + kReportDoc + R"(,"suggestedName":"out/May.pdf"})");
  invoke.resolver = shell::Resolver([&](Reply r) {
    promise.set_value(std::move(r));
    main_.quit();
  });
  app_.invoke(std::move(invoke));
  main_.run();
  auto r = promise.get_future().get();
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  // The reply is the chosen path; the PDF is written there and then opened.
  EXPECT_EQ(r.json, Json(dialogs->chosen.string()));
  EXPECT_EQ(dialogs->proposed, fs::path("May.pdf"));
  EXPECT_TRUE(fs::exists(dialogs->chosen));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{dialogs->chosen.string()});
}

// ---- G-code staging and header summary ----

namespace {

// Adds a G-code staging store rooted in the temporary tree.
struct GcodeCommands : DispatcherTest {
  GcodeCommands() { app_.manage(store_); }

  // Sends a raw chunk with an optional stage id header. A nullopt id sends no header at all, which
  // differs from an empty header value.
  Reply chunk(shell::Body body, std::optional<std::string> id) {
    PendingCall pending;
    auto invoke = pending.make("stage_gcode_chunk", std::move(body));
    if (id) invoke.headers.set("gcode-stage-id", *id);  // looked up without regard to case
    app_.invoke(std::move(invoke));
    EXPECT_EQ(pending.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return pending.future.get();
  }

  // root_ is declared before store_ so it is initialised first; store_ reads it in its own
  // initialiser.
  fs::path root_ = tree_.root() / "stage";
  std::shared_ptr<hub::gcode::GcodeStageStore> store_ = std::make_shared<hub::gcode::GcodeStageStore>(root_);
};

}  // namespace

// The full staging cycle: open announces 51 bytes, and the first chunk carries 50 bytes (20 + 21 +
// 9 for the three text pieces). finish therefore reports 50 of 51. One more byte, sent as a JSON
// array, completes it.
TEST_F(GcodeCommands, StageAFileInChunksAndInspectIt) {
  auto open = call("stage_gcode_open", Json{{"fileName", "C:\\Users\\me\\part.gcode"}, {"size", 51}});
  ASSERT_EQ(open.kind, Reply::Kind::Json) << open.message;
  const std::string id = open.json.get<std::string>();
  // A staged id is a 32-character string that also names its folder under the store root.
  EXPECT_EQ(id.size(), 32u);
  const std::string text = ";CONFIG_BLOCK_START\n;printer_model = P1S\n;total la";
  auto first = chunk(shell::Bytes(text.begin(), text.end()), id);
  EXPECT_EQ(first.kind, Reply::Kind::Json) << first.message;
  EXPECT_EQ(call("stage_gcode_finish", Json{{"id", id}}).message, "The dropped file is incomplete: 50 of 51 bytes");
  // The JSON-array form of a body.
  EXPECT_TRUE(chunk(Json::array({'y'}), id).json.is_null());
  auto finish = call("stage_gcode_finish", Json{{"id", id}});
  ASSERT_EQ(finish.kind, Reply::Kind::Json) << finish.message;
  // The Windows-style path is reduced to its last component, so the file lands at
  // root/id/part.gcode with no folders of its own.
  EXPECT_EQ(finish.json, (root_ / id / "part.gcode").string());

  // Only the model line was fully sent; the header stops mid-line at "total la", so every other
  // field stays null. The size comes from the file.
  auto inspect = call("inspect_gcode_file", Json{{"path", finish.json}});
  ASSERT_EQ(inspect.kind, Reply::Kind::Json) << inspect.message;
  EXPECT_EQ(base::json::dump(inspect.json),
            R"({"file_name":"part.gcode","size":51,"printer_model":"P1S","nozzle_mm":null,"layer_height_mm":null,)"
            R"("filament_type":null,"filament_colour":null,"est_grams":null,"est_print_secs":null,"layer_count":null})");

  // discard removes the staged folder. Discarding the same id a second time still answers null
  // rather than failing.
  EXPECT_TRUE(call("stage_gcode_discard", Json{{"id", id}}).json.is_null());
  EXPECT_FALSE(fs::exists(root_ / id));
  EXPECT_TRUE(call("stage_gcode_discard", Json{{"id", id}}).json.is_null());
}

// Each case is checked in order against one staged entry announced as 4 bytes. A JSON body fails
// on the body even with no header, which shows the body is read first. A header value containing
// DEL or non-ASCII bytes counts as no header. A trailing tab is kept as part of the id, so the
// lookup fails. Sending 5 bytes overruns the 4 announced, and the final case shows that the
// overrun also drops the entry.
TEST_F(GcodeCommands, ChunkBodyIsReadBeforeTheHeader) {
  auto id = call("stage_gcode_open", Json{{"fileName", "p.gcode"}, {"size", 4}}).json.get<std::string>();
  struct Case {
    shell::Body body;
    std::optional<std::string> header;
    std::string message;
  } cases[] = {
      {Json{{"a", 1}}, std::nullopt, "Expected raw bytes, got JSON"},
      {Json("text"), id, "Expected raw bytes, got JSON"},
      {Json::array({1, 2, 300}), id, "Expected raw bytes, got a non-byte JSON array"},
      {shell::Bytes{1}, std::nullopt, "stage_gcode_chunk needs the Gcode-Stage-Id header"},
      {shell::Bytes{1}, id + "\x7f", "stage_gcode_chunk needs the Gcode-Stage-Id header"},
      {shell::Bytes{1}, id + "\xc3\xa9", "stage_gcode_chunk needs the Gcode-Stage-Id header"},
      {shell::Bytes{1}, id + "\t", "Unknown staged file " + id + "\t"},  // a tab is allowed, never trimmed
      {shell::Bytes{1, 2, 3, 4, 5}, id, "The dropped file is longer than announced"},
      {shell::Bytes{1}, id, "Unknown staged file " + id},
  };
  for (const auto& c : cases) {
    auto r = chunk(c.body, c.header);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

// Argument errors come from JSON decoding. Refusals come from the command itself: a file name that
// leaves its folder, a size one byte over the 2147483648 limit, an unknown id, and a path with no
// file name.
TEST_F(GcodeCommands, ArgumentsAndRefusals) {
  struct Case {
    const char* command;
    const char* args;
    std::string message;
  } cases[] = {
      {"stage_gcode_open", R"({"size":1})",
       "invalid args `fileName` for command `stage_gcode_open`: command stage_gcode_open missing required key fileName"},
      {"stage_gcode_open", R"({"fileName":"p.gcode","size":-1})",
       "invalid args `size` for command `stage_gcode_open`: invalid value: integer `-1`, expected u64"},
      {"stage_gcode_open", R"({"fileName":"a/..","size":1})", "Invalid file name: a/.."},
      {"stage_gcode_open", R"({"fileName":"p.gcode","size":2147483649})",
       "The dropped file is too large: 2147483649 bytes, the limit is 2147483648"},
      {"stage_gcode_finish", R"({})",
       "invalid args `id` for command `stage_gcode_finish`: command stage_gcode_finish missing required key id"},
      {"stage_gcode_finish", R"({"id":"0123"})", "Unknown staged file 0123"},
      {"stage_gcode_discard", R"({"id":5})",
       "invalid args `id` for command `stage_gcode_discard`: invalid type: integer `5`, expected a string"},
      {"inspect_gcode_file", R"({"path":null})",
       "invalid args `path` for command `inspect_gcode_file`: invalid type: null, expected a string"},
      {"inspect_gcode_file", R"({"path":"/"})", "Invalid file path: /"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, Json::parse(c.args));
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.command << " " << c.args;
    EXPECT_EQ(r.message, c.message);
  }
  // An existing folder is refused as not a regular file, with the path in the message.
  auto folder = call("inspect_gcode_file", Json{{"path", tree_.root().string()}});
  EXPECT_EQ(folder.message, "Cannot read " + tree_.root().string() + ": not a regular file");
}

// Once the store is poisoned, open, chunk and finish all answer the same unavailable message,
// while discard still answers null.
TEST_F(GcodeCommands, APoisonedStoreAnswersUnavailable) {
  store_->poison_for_testing();
  EXPECT_EQ(call("stage_gcode_open", Json{{"fileName", "p.gcode"}, {"size", 1}}).message, "Staging is unavailable");
  EXPECT_EQ(chunk(shell::Bytes{1}, "x").message, "Staging is unavailable");
  EXPECT_EQ(call("stage_gcode_finish", Json{{"id", "x"}}).message, "Staging is unavailable");
  EXPECT_TRUE(call("stage_gcode_discard", Json{{"id", "x"}}).json.is_null());
}

// ---- Hub G-code upload ----

TEST_F(DispatcherTest, GcodeUploadArgumentsAndRefusalsBeforeAnyRequest) {
  // ok_args is a valid request; each case below changes or removes one key, so its message belongs
  // to that key alone.
  const auto file = tree_.write("up/part.gcode", "G1 X1\n").string();
  const Json ok_args{{"path", file}, {"apiBase", "https://hub.korvane.tech"}, {"authToken", "t"}};
  // Copies ok_args and removes one key.
  auto without = [&](const char* key) {
    Json args = ok_args;
    args.erase(key);
    return args;
  };
  // Copies ok_args and replaces one key's value.
  auto with = [&](const char* key, Json value) {
    Json args = ok_args;
    args[key] = std::move(value);
    return args;
  };
  // The http scheme and any other host are refused by the upload's API check. Both show that no
  // request was sent before the refusal.
  struct Case {
    const char* command;
    Json args;
    std::string message;
  } cases[] = {
      {"upload_gcode_asset", without("path"),
       "invalid args `path` for command `upload_gcode_asset`: command upload_gcode_asset missing required key path"},
      {"upload_gcode_asset", without("apiBase"),
       "invalid args `apiBase` for command `upload_gcode_asset`: command upload_gcode_asset missing required key "
       "apiBase"},
      {"upload_gcode_asset", with("authToken", nullptr),
       "invalid args `authToken` for command `upload_gcode_asset`: invalid type: null, expected a string"},
      {"upload_gcode_asset", with("path", "/"), "Invalid file path: /"},
      {"upload_gcode_asset", with("path", tree_.root().string()),
       "Cannot read " + tree_.root().string() + ": not a regular file"},
      {"upload_gcode_asset", with("apiBase", "http://hub.korvane.tech"),
       "Upload blocked: http://hub.korvane.tech is not the Korvane API"},
      {"upload_gcode_asset", with("apiBase", "https://other.example//"),
       "Upload blocked: https://other.example// is not the Korvane API"},
      {"cancel_gcode_upload", Json::object(),
       "invalid args `sha256` for command `cancel_gcode_upload`: command cancel_gcode_upload missing required key "
       "sha256"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  // Cancelling a hash with no upload running is not an error; it answers null.
  auto cancel = call("cancel_gcode_upload", Json{{"sha256", "ab"}});
  ASSERT_EQ(cancel.kind, Reply::Kind::Json) << cancel.message;
  EXPECT_TRUE(cancel.json.is_null());
}

// ---- Annotation commands ----

// The annotation commands run off the main thread (the account key may wait on the keyring), one
// after the other in the order they came: each sent before any answer is awaited, a load behind
// a save sees that save.
TEST_F(DispatcherTest, AnnotationCommandsAnswerOneAfterTheOtherInTheOrderTheyCame) {
  // The store and signed-in tokens must be managed before these commands; the tokens report a
  // signed-in user.
  app_.manage(std::make_shared<velquist::VelquistStore>(tree_.root() / "velquist-labels"));
  auto tokens = std::make_shared<hub::labels::SignInTokens>();
  tokens->is_logged_out = [] { return false; };
  tokens->get_access_token = [] { return std::optional<std::string>("h.eyJpc3MiOiJpIiwic3ViIjoiNDIifQ.s"); };
  app_.manage(tokens);
  const Json source{{"kind", "moonraker"}, {"printerId", "p1"}, {"recordingId", "42"},
                    {"version", "3"},      {"title", "Benchy"}, {"sha256", nullptr}};
  const Json review{{"verdict", "clean"}, {"duration", 30.0}, {"defects", Json::array()}, {"note", ""},
                    {"printerModel", ""},  {"material", ""},   {"camera", ""}};
  struct Case {
    const char* name;
    Json args;
    Reply::Kind kind;
  } cases[] = {
      {"velquist_labels_list", Json::object(), Reply::Kind::JsonText},
      {"velquist_labels_save", {{"source", source}, {"review", review}, {"expectedRevision", 0}}, Reply::Kind::JsonText},
      {"velquist_labels_load", {{"source", source}}, Reply::Kind::JsonText},
      {"velquist_labels_export", {{"source", source}, {"expectedRevision", 1}, {"consent", false}},
       Reply::Kind::Failure},
      {"velquist_labels_profile_save",
       {{"printerId", "p1"}, {"profile", {{"printerModel", "P1S"}, {"camera", "top"}}}, {"expectedRevision", 0}},
       Reply::Kind::JsonText},
      {"velquist_labels_profile_load", {{"printerId", "p1"}}, Reply::Kind::JsonText},
  };
  // All six invocations are sent before any reply is awaited, so the ordering being checked is the
  // pool's, not the test's.
  std::vector<hub::testing::PendingCall> pending(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) app_.invoke(pending[i].make(cases[i].name, cases[i].args));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(pending[i].future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto r = pending[i].future.get();
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.message;
    // The load queued right after the save must see revision 1, which it can only see if the save
    // finished first.
    if (r.kind == Reply::Kind::JsonText && std::string_view(c.name) == "velquist_labels_load") {
      EXPECT_EQ(Json::parse(r.text)["revision"], 1) << "the load ran before the save sent ahead of it";
    }
  }
  auto loaded = call("velquist_labels_load", Json{{"source", source}});
  ASSERT_EQ(loaded.kind, Reply::Kind::JsonText) << loaded.message;
  EXPECT_EQ(Json::parse(loaded.text)["revision"], 1);
  // Export refuses without consent, even when the revision matches.
  EXPECT_EQ(call("velquist_labels_export", Json{{"source", source}, {"expectedRevision", 1}, {"consent", false}}).message,
            "Explicit permission to share this recording is required");
}

// ---- SSH tunnel ----

TEST_F(DispatcherTest, SshTunnelRowsReadTheirArgumentsAndRefuseBeforeListening) {
  struct Case {
    Json args;
    std::string message;
  } cases[] = {
      {Json{{"token", "t"}},
       "invalid args `baseUrl` for command `open_ssh_tunnel`: command open_ssh_tunnel missing required key baseUrl"},
      {Json{{"baseUrl", "http://192.168.1.5"}},
       "invalid args `token` for command `open_ssh_tunnel`: command open_ssh_tunnel missing required key token"},
      {Json{{"baseUrl", nullptr}, {"token", "t"}},
       "invalid args `baseUrl` for command `open_ssh_tunnel`: invalid type: null, expected a string"},
      {Json{{"baseUrl", "http://192.168.1.5"}, {"token", 5}},
       "invalid args `token` for command `open_ssh_tunnel`: invalid type: integer `5`, expected a string"},
      // The hub host of the default deployment is the only domain wss may reach; ws reaches none.
      {Json{{"baseUrl", "http://hub.korvane.tech"}, {"token", "secret"}},
       "Blocked: ws://hub.korvane.tech/orbelund/ssh is not a trusted tunnel endpoint"},
      {Json{{"baseUrl", "https://evil.example"}, {"token", "secret"}},
       "Blocked: wss://evil.example/orbelund/ssh is not a trusted tunnel endpoint"},
  };
  for (const auto& c : cases) {
    auto r = call("open_ssh_tunnel", c.args);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  // close_ssh_tunnel with no open tunnel answers null, and does so again on a second call.
  for (int i = 0; i < 2; ++i) {
    auto closed = call("close_ssh_tunnel");
    ASSERT_EQ(closed.kind, Reply::Kind::Json) << closed.message;
    EXPECT_TRUE(closed.json.is_null());
  }
}

// Transfer commands check their arguments and refuse untrusted targets before any dialog or
// request. For download_to_file this shows because no Dialogs service is managed. Raw-byte bodies
// reject JSON objects and out-of-range arrays. fetch_storage_bytes requires maxBytes, an https URL
// and a valid SHA-256.
TEST_F(DispatcherTest, TransferRowsReadTheirArgumentsAndRefuseBeforeAnyDialog) {
  struct Case {
    std::string command;
    shell::Body body;
    std::string message;
  } cases[] = {
      {"download_to_file", Json{{"suggestedName", "a"}, {"downloadId", "d"}},
       "invalid args `url` for command `download_to_file`: command download_to_file missing required key url"},
      {"download_to_file", Json{{"url", "http://192.168.1.5/f"}, {"suggestedName", "a"}},
       "invalid args `downloadId` for command `download_to_file`: command download_to_file missing required key downloadId"},
      {"download_to_file", Json{{"url", "http://192.168.1.5/f"}, {"suggestedName", "a"}, {"downloadId", "d"}, {"apiKey", 1}},
       "invalid args `apiKey` for command `download_to_file`: invalid type: integer `1`, expected a string"},
      // No save dialog is managed here: reaching it would answer a different failure.
      {"download_to_file", Json{{"url", "http://8.8.8.8/f"}, {"suggestedName", "a"}, {"downloadId", "d"}},
       "Blocked: http://8.8.8.8/f is not a trusted printer endpoint"},
      {"save_bytes_to_file", Json{{"a", 1}}, "Expected raw bytes, got JSON"},
      {"save_bytes_to_file", Json::array({1, 300}), "Expected raw bytes, got a non-byte JSON array"},
      {"fetch_storage_bytes", Json{{"url", "https://s.example/x"}, {"sha256", std::string(64, 'a')}},
       "invalid args `maxBytes` for command `fetch_storage_bytes`: command fetch_storage_bytes missing required key maxBytes"},
      {"fetch_storage_bytes", Json{{"url", "https://s.example/x"}, {"sha256", std::string(64, 'a')}, {"maxBytes", -1}},
       "invalid args `maxBytes` for command `fetch_storage_bytes`: invalid value: integer `-1`, expected u64"},
      {"fetch_storage_bytes", Json{{"url", "http://s.example/x"}, {"sha256", std::string(64, 'a')}, {"maxBytes", 1}},
       "Storage URL is not https"},
      {"fetch_storage_bytes", Json{{"url", "https://s.example/x"}, {"sha256", "abc"}, {"maxBytes", 1}},
       "Invalid SHA-256: abc"},
  };
  // The cases are iterated by non-const reference so each body can be moved into the call.
  for (auto& c : cases) {
    auto r = call(c.command, std::move(c.body));
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}
