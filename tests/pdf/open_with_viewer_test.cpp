// Saving and printing through the dispatcher with the real GIO opener, in a temporary XDG tree
// whose default application for application/pdf is a recorder that logs the file it was given
// (or a slow viewer that copies it).
// Each case runs in a child process: GIO reads the XDG folders once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/file.h"
#include "base/log.h"
#include "base/test_support.h"
#include "lib/dispatcher.h"
#include "lib/small_commands.h"
#include "platform/opener.h"
#include "report_print/test_fakes.h"
#include "shell/plugins/fakes.h"
#include "tests/pdf/tools.h"

namespace fs = std::filesystem;
using namespace korvane;
using json = korvane::base::json::Json;

namespace {

// One A4 page (210 × 297 mm) with a single Cyrillic text line and no rules or pictures; the tests
// parse it and may swap the line's text.
constexpr const char* kReport =
    R"({"pageWidthMm":210,"pageHeightMm":297,"pages":[{"texts":[{"x":10,"baseline":20,"sizePt":12,"text":"Протокол","gray":0}],"rules":[],"images":[]}],"images":[]})";
// A 50 × 30 mm label sheet with one rectangle and no text.
constexpr const char* kLabels =
    R"({"pageWidthMm":50,"pageHeightMm":30,"pages":[{"rects":[{"x":1,"y":1,"w":5,"h":5}],"texts":[]}]})";

// Builds a private XDG layout inside a temporary tree; enter() points the process at it, and
// opened() reads the log the recorder appends to.
class ViewerTree {
 public:
  // With a handler, `per_file` is what the default application does with each file "$f" it is
  // given before it logs the file.
  explicit ViewerTree(bool with_handler, const std::string& per_file = "") {
    // The cache folder is not created here; XDG_CACHE_HOME only points to where it would be.
    const auto& root = tree_.root();
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "share");
    fs::create_directories(root / "etc-xdg");
    // The system's MIME database, but none of the system's applications.
    fs::create_directory_symlink("/usr/share/mime", root / "share" / "mime");
    // Without a handler there is neither a desktop entry nor a mimeapps.list, so no application is
    // registered for application/pdf.
    if (!with_handler) return;
    // For each argument the script runs `per_file` and then appends the path as one line to
    // opened.log. The log path is single-quoted, so the tree's path must not contain a single
    // quote.
    auto recorder = tree_.write("recorder.sh", "#!/bin/sh\nfor f in \"$@\"; do " + per_file + "printf '%s\\n' \"$f\" >> '" +
                                                   log().string() + "'; done\n");
    // owner_all gives the owner execute permission, which Exec needs in order to start the script.
    fs::permissions(recorder, fs::perms::owner_all);
    // %f hands the application one local file path per start.
    tree_.write("data/applications/recorder.desktop",
                "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                    " %f\nMimeType=application/pdf;\nNoDisplay=true\n");
    // A mimeapps.list in XDG_CONFIG_HOME makes recorder.desktop the default for application/pdf.
    tree_.write("config/mimeapps.list", "[Default Applications]\napplication/pdf=recorder.desktop\n");
  }
  const fs::path& root() const { return tree_.root(); }
  fs::path log() const { return tree_.root() / "opened.log"; }
  fs::path copies() const { return tree_.root() / "copies"; }
  // The print test expects the cached print file in this folder under XDG_DATA_HOME.
  fs::path local_app_folder() const { return tree_.root() / "data" / "tech.korvane.hub"; }

  // Must run in the child before GIO is first used. It overwrites this process's environment, so
  // calling it in the test process itself would leak the settings into later tests.
  void enter() const {
    const auto& r = root();
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (r / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (r / "etc-xdg").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    // Dropping these means the child inherits no display, session bus or desktop name from the
    // host.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"}) ::unsetenv(v);
  }

  // The files the recorder was handed, waiting a little for it to start.
  std::vector<std::string> opened(std::size_t expected, std::chrono::seconds wait = std::chrono::seconds(10)) const {
    // Polls every 50 ms and rereads the whole log each time, since the script only appends. It
    // returns whatever it has read when the wait ends, which may be fewer lines than `expected`,
    // so callers check the size.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::ifstream in(log());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }

 private:
  base::testing::TempTree tree_;
};

// One per call. `warns` holds every Warn line of the whole child run, not just the lines of this
// call.
struct Outcome {
  json reply;                      // {"ok": value} or {"failure": message}
  std::vector<std::string> warns;  // Warn lines of the commands
};

struct Call {
  std::string command;
  json args;
};

// Runs the commands through the dispatcher at once in a child process inside the tree, and waits
// for every answer. The save dialog chooses `chosen`. With `window_threads` the run time has the
// window's threads, otherwise one of each kind.
std::vector<Outcome> run_in_child(const ViewerTree& tree, const std::vector<Call>& calls, const fs::path& chosen,
                                  bool window_threads = false) {
  // The child ends with _exit, so this file is its only way to hand results back to the parent.
  const fs::path result = tree.root() / "outcome.json";
  pid_t pid = ::fork();
  if (pid == 0) {
    tree.enter();
    json out;
    {
      base::log::Capture capture;
      auto runtime_owner = window_threads ? std::make_unique<base::Runtime>() : std::make_unique<base::Runtime>(1, 1);
      base::Runtime& runtime = *runtime_owner;
      // The child's main thread. Resolvers call wake() so run_until re-checks its condition.
      hub::report_print::testing::PumpedMainThread main;
      shell::App app(runtime, main);
      app.set_invoke_handler(hub::dispatch);
      auto services = std::make_shared<hub::HostServices>();
      services->opener = platform::make_system_opener();
      app.manage(services);
      auto dialogs = std::make_shared<hub::report_print::testing::FakeSaveDialogs>(main);
      dialogs->answer = std::optional<fs::path>(chosen);
      app.manage<shell::Dialogs>(dialogs);
      auto desktop = std::make_shared<shell::plugins::testing::FakeDesktop>();
      desktop->add("main");
      app.manage<shell::Desktop>(desktop);
      // Replies are indexed by call, so outcomes keep the order of `calls` whatever order the
      // answers arrive in. `answered` and `replies` are guarded by the mutex because resolvers may
      // run on runtime threads.
      std::vector<std::optional<shell::Reply>> replies(calls.size());
      std::size_t answered = 0;
      std::mutex mutex;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        shell::Invoke call;
        call.command = calls[i].command;
        call.body = calls[i].args;
        // Captures locals by reference; run_until below keeps them alive until every resolver has
        // run.
        call.resolver = shell::Resolver([&, i](shell::Reply r) {
          std::lock_guard lock(mutex);
          replies[i] = std::move(r);
          ++answered;
          main.wake();
        });
        app.invoke(std::move(call));
      }
      // Blocks the pumped main thread until every call has answered.
      main.run_until([&] {
        std::lock_guard lock(mutex);
        return answered == calls.size();
      });
      out["replies"] = json::array();
      for (const auto& reply : replies) {
        // A slot that was never filled is reported as the failure "no reply".
        if (!reply) out["replies"].push_back({{"failure", "no reply"}});
        else if (reply->kind == shell::Reply::Kind::Failure) out["replies"].push_back({{"failure", reply->message}});
        else out["replies"].push_back({{"ok", reply->json}});
      }
      out["warns"] = json::array();
      // Only Warn-level lines are kept, and they are gathered while the capture is still alive.
      for (const auto& line : capture.lines())
        if (line.level == base::log::Level::Warn) out["warns"].push_back(line.text);
      // Stops the runtime's threads while app, services and main still exist; the objects are
      // destroyed only when the block closes.
      runtime.shutdown();
    }
    // The ofstream temporary is flushed and closed at the end of this statement, before _exit.
    std::ofstream(result) << out.dump();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a nonzero exit is recorded as a failure, but reading still goes on.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto text = base::read_file(result);
  // With no result file, each outcome is default-constructed (null reply, no warns), so later
  // comparisons fail instead of crashing.
  if (!text.ok()) return std::vector<Outcome>(calls.size());
  auto j = json::parse(*text);
  std::vector<Outcome> outcomes;
  // Every outcome gets its own copy of the same warns list.
  for (const auto& reply : j["replies"]) outcomes.push_back({reply, j["warns"].get<std::vector<std::string>>()});
  return outcomes;
}

Outcome run_in_child(const ViewerTree& tree, const std::string& command, const json& args, const fs::path& chosen) {
  return run_in_child(tree, {Call{command, args}}, chosen).front();
}

// Omits suggestedName entirely when `name` is nullopt.
json with_doc(const char* doc, std::optional<std::string> name) {
  json args = {{"doc", json::parse(doc)}};
  if (name) args["suggestedName"] = *name;
  return args;
}

}  // namespace

// Two children share one tree, so the log collects both opens; both lists are sorted because the
// order of arrival is not fixed.
TEST(OpenWithViewer, SavedReportAndLabelSheetAreHandedToTheDefaultViewer) {
  ViewerTree tree(true);
  auto report = tree.root() / "home" / "May report.pdf";
  auto r = run_in_child(tree, "save_print_report", with_doc(kReport, "May.pdf"), report);
  EXPECT_EQ(r.reply, json({{"ok", report.string()}}));
  EXPECT_TRUE(r.warns.empty());
  auto labels = tree.root() / "home" / "labels.pdf";
  auto l = run_in_child(tree, "save_label_sheet", with_doc(kLabels, "x"), labels);
  EXPECT_EQ(l.reply, json({{"ok", labels.string()}}));
  auto opened = tree.opened(2);
  std::vector<std::string> expected{labels.string(), report.string()};
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

TEST(OpenWithViewer, PrintHandsTheCachedFileToTheDefaultViewer) {
  ViewerTree tree(true);
  // Printing needs no chosen path; a successful print answers {"ok": null}.
  auto r = run_in_child(tree, "print_print_report", with_doc(kReport, std::nullopt), {});
  EXPECT_EQ(r.reply, json({{"ok", nullptr}}));
  auto opened = tree.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  fs::path file(opened[0]);
  EXPECT_EQ(file.parent_path(), tree.local_app_folder());
  // The name must be "print-report-" followed by exactly 13 digits and ".pdf".
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("print-report-[0-9]{13}\\.pdf")))
      << file.filename();
  EXPECT_TRUE(base::read_file(file)->starts_with("%PDF-1.7"));
}

TEST(OpenWithViewer, WithoutAHandlerPrintingFailsAndSavingStillAnswersThePath) {
  ViewerTree tree(false);
  auto r = run_in_child(tree, "print_print_report", with_doc(kReport, std::nullopt), {});
  ASSERT_TRUE(r.reply.contains("failure")) << r.reply;
  std::string message = r.reply["failure"];
  EXPECT_TRUE(message.starts_with("The report could not be opened for printing: ")) << message;
  // The warning is the Russian prefix followed by the same failure message the caller received.
  EXPECT_EQ(r.warns, std::vector<std::string>{"Печать протокола: " + message});
  // The print file stays in the cache folder.
  std::size_t files = 0;
  // The bool adds 1 for each .pdf entry; exactly one file must be left behind.
  for (const auto& e : fs::directory_iterator(tree.local_app_folder())) files += e.path().extension() == ".pdf";
  EXPECT_EQ(files, 1u);

  auto saved = tree.root() / "home" / "r.pdf";
  auto s = run_in_child(tree, "save_print_report", with_doc(kReport, "r.pdf"), saved);
  EXPECT_EQ(s.reply, json({{"ok", saved.string()}}));
  // Saving still succeeds with the path, but it logs exactly one warning that the file did not
  // open.
  ASSERT_EQ(s.warns.size(), 1u);
  EXPECT_TRUE(s.warns[0].starts_with("PDF протокола сохранён в " + saved.string() + ", но не открылся: ")) << s.warns[0];
  EXPECT_TRUE(fs::exists(saved));

  auto labels = tree.root() / "home" / "l.pdf";
  auto l = run_in_child(tree, "save_label_sheet", with_doc(kLabels, "l.pdf"), labels);
  EXPECT_EQ(l.reply, json({{"ok", labels.string()}}));
  ASSERT_EQ(l.warns.size(), 1u);
  EXPECT_TRUE(l.warns[0].starts_with("PDF этикеток сохранён в " + labels.string() + ", но не открылся: "));
}

// The desktop starts the viewer after the open call has returned, and a viewer may take seconds
// to read its file: the prints that follow must not prune it before then.
TEST(OpenWithViewer, ThirtyPrintsAtOnceReachASlowViewerEach) {
  constexpr int kPrints = 30;
  // Next to itself, in the tree's root.
  ViewerTree tree(true, "sleep 2; cp -- \"$f\" \"$(dirname \"$0\")/copies/\"; ");
  fs::create_directories(tree.copies());
  std::vector<Call> calls;
  std::set<std::string> texts;
  for (int i = 0; i < kPrints; ++i) {
    const std::string line = "Протокол " + std::to_string(i);
    texts.insert(line);
    auto doc = json::parse(kReport);
    doc["pages"][0]["texts"][0]["text"] = line;
    calls.push_back({"print_print_report", {{"doc", doc}}});
  }
  // All 30 prints are sent at once, on the window's thread setup; `chosen` is empty because no
  // print asks for a save path.
  auto outcomes = run_in_child(tree, calls, {}, true);
  for (const auto& o : outcomes) EXPECT_EQ(o.reply, json({{"ok", nullptr}}));

  // 60 s covers even the case where the 30 viewers run one after another: 30 × 2 s.
  auto opened = tree.opened(kPrints, std::chrono::seconds(60));
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kPrints));
  // No path was handed to two viewers.
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()).size(), opened.size());
  std::set<std::string> copied;
  std::size_t copies = 0;
  for (const auto& copy : fs::directory_iterator(tree.copies())) {
    ++copies;
    auto r = pdf_tests::run({"pdftotext", "-enc", "UTF-8", copy.path().string(), "-"});
    EXPECT_EQ(r.exit_code, 0) << copy.path();
    // The first line, up to a newline or form feed, is the report's single text line; with neither
    // present, substr keeps the whole output.
    auto end = r.out.find_first_of("\n\f");
    copied.insert(r.out.substr(0, end));
  }
  EXPECT_EQ(copies, static_cast<std::size_t>(kPrints));
  // Each distinct line reached some copy intact, so no print file was pruned or overwritten before
  // its viewer read it.
  EXPECT_EQ(copied, texts);
}
