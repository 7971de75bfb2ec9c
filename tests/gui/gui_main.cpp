// The end-to-end test's build of the program: the product's start-up with the fixture front end,
// plus what the test needs to watch it from outside:
//  - a driver on the Unix socket $KORVANE_GUI_DRIVER: one JSON request per line, one JSON answer
//    per line (evaluate a script in the main web view, read the window, load a page, …);
//  - the test plugin `e2e` (echo of JSON arguments and of raw bodies, raw bytes of a given
//    length, progress on a channel),
//    admitted for our own page;
//  - a record of every access decision and of every sign-in completion the deep links start;
//  - $KORVANE_GUI_DEPLOYMENT: a JSON file of deployment members that point the hub at stand-ins;
//  - $KORVANE_GUI_FAIL_SETUP: the setup hook fails with that message;
//  - $KORVANE_GUI_BAMBU_ROOT: a DER file that printer certificates are checked against instead
//    of the vendor's roots.
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "bambu/startup.h"
#include "base/json.h"
#include "context/embedded_frontend.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "shell/gtk/shell.h"
#include "shell/runtime/args.h"

using namespace korvane;
using shell::Json;

namespace {

// Every origin that starts with this prefix counts as our own page for the e2e plugin.
constexpr std::string_view kOwnPage = "korvane://localhost/";

class EchoPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return "e2e"; }
  // Returns true for the four commands it answers or rejects, and false for any other name.
  bool handle(shell::App& app, shell::Invoke& call, std::string_view command) override {
    if (command == "count") {
      // Sends 1..n on the channel from the run time, then answers n.
      shell::Args args(call);
      auto id = args.channel_id("onProgress");
      auto n = args.u64("n");
      if (!id.ok() || !n.ok()) {
        // Reports the channel error if there is one, otherwise the error for n.
        call.resolver.reject(!id.ok() ? id.error() : n.error());
        return true;
      }
      auto channel = app.channel(*id);
      // The channel, n and resolver are copied into the task because handle returns before it
      // runs. With n = 3, the page gets {"done":1}, {"done":2} and {"done":3}, and only then the
      // answer 3.
      boost::asio::post(app.runtime().executor(), [channel, n = *n, resolver = call.resolver] {
        for (std::uint64_t i = 1; i <= n; ++i) channel.send(Json{{"done", i}});
        resolver.resolve(n);
      });
      return true;
    }
    if (command == "echo") {
      if (call.raw())
        call.resolver.reject("echo takes JSON");
      else
        call.resolver.resolve(std::get<Json>(call.body));
      return true;
    }
    if (command == "bytes") {
      // n bytes of the pattern the page checks: (i * 7919 + (i >> 8)) & 255.
      auto n = shell::Args(call).u64("n");
      if (!n.ok()) {
        call.resolver.reject(n.error());
        return true;
      }
      shell::Bytes out(*n);
      // The cast keeps the low 8 bits, which is the same as & 255. For i = 1 the byte is 7919 mod
      // 256 = 239. For i = 256 the product's low byte is 0 and the shift adds 1, so the byte is 1.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7919 + (i >> 8));
      call.resolver.resolve_raw(std::move(out));
      return true;
    }
    if (command == "echo_raw") {
      if (!call.raw()) {
        call.resolver.reject("echo_raw takes a raw body");
        return true;
      }
      auto bytes = std::get<shell::Bytes>(call.body);
      // The headers come back in front: a 4-byte length, their JSON, then the body.
      Json headers = Json::object();
      for (const auto& [k, v] : call.headers.all()) headers[k] = v;
      auto text = base::json::dump(headers);
      shell::Bytes out;
      std::uint32_t n = static_cast<std::uint32_t>(text.size());
      // The length is written high byte first. For headers dumped as "{}" the first four bytes are
      // 00 00 00 02.
      for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
      out.insert(out.end(), text.begin(), text.end());
      out.insert(out.end(), bytes.begin(), bytes.end());
      call.resolver.resolve_raw(std::move(out));
      return true;
    }
    return false;
  }
};

// Written by the access policy and read by the driver's "records" op; the mutex guards both
// arrays.
struct Records {
  std::mutex mutex;
  Json decisions = Json::array();
  Json completions = Json::array();
};
// A function-local static, created on first use and kept for the process.
Records& records() {
  static Records r;
  return r;
}

class RecordingPolicy final : public shell::AccessPolicy {
 public:
  explicit RecordingPolicy(std::shared_ptr<const shell::AccessPolicy> inner) : inner_(std::move(inner)) {}
  base::Status check(const shell::Invoke& call) const override {
    base::Status st;
    // e2e commands are decided here and never passed to the inner policy. Every other command goes
    // to the inner policy when there is one. With no inner policy, the default-constructed status
    // is returned.
    if (call.command.rfind("plugin:e2e|", 0) == 0) {
      if (call.origin_url.rfind(kOwnPage, 0) != 0) st = base::err("the test plugin answers our own page only");
    } else if (inner_) {
      st = inner_->check(call);
    }
    // Every decision is appended, whether admitted or refused, together with its error text.
    std::lock_guard lock(records().mutex);
    records().decisions.push_back(Json{{"command", call.command},
                                       {"window", call.window},
                                       {"origin", call.origin_url},
                                       {"ok", st.ok()},
                                       {"error", st.ok() ? "" : st.error()}});
    return st;
  }

 private:
  std::shared_ptr<const shell::AccessPolicy> inner_;
};

// The window's own save dialog cannot be driven under Xvfb: this one answers the path the test
// gives (KORVANE_GUI_SAVE_PATH) on the main loop, as the real one does.
class AnsweringDialogs final : public shell::Dialogs {
 public:
  explicit AnsweringDialogs(std::string path) : path_(std::move(path)) {}
  void open(const std::string&, shell::OpenDialogOptions, OpenDone done) override {
    // The open dialog always answers with an empty list.
    done(std::vector<std::filesystem::path>{});
  }
  void save(const std::string&, shell::SaveDialogOptions, SaveDone done) override {
    // The callback and path are moved into a heap pair and handed to an idle source. The callback
    // takes ownership through a unique_ptr, so the pair is freed after it runs. G_SOURCE_REMOVE
    // means it runs only once. The answer therefore arrives later on the main loop, not from
    // inside save.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<SaveDone, std::string>> job(static_cast<std::pair<SaveDone, std::string>*>(p));
          job->first(std::optional<std::filesystem::path>(job->second));
          return G_SOURCE_REMOVE;
        },
        new std::pair<SaveDone, std::string>(std::move(done), path_), nullptr);
  }

 private:
  std::string path_;
};

// Records every completion, then hands it to the sign-in plugin's own.
class RecordingCompletion final : public hub::SocialLoginCompletion {
 public:
  explicit RecordingCompletion(std::shared_ptr<hub::SocialLoginCompletion> real) : real_(std::move(real)) {}
  boost::asio::awaitable<void> social_login_complete_task(shell::App& app, std::string url) override {
    {
      std::lock_guard lock(records().mutex);
      // The URL is recorded before it is handed on. With no earlier completion to hand it to, it
      // is only recorded.
      records().completions.push_back(url);
    }
    if (real_) co_await real_->social_login_complete_task(app, std::move(url));
  }

 private:
  std::shared_ptr<hub::SocialLoginCompletion> real_;
};

// ---- the driver ----

struct Driver {
  // Both pointers are set by start_driver, before the socket service starts, so every handler sees
  // them set.
  shell::gtk::Shell* shell = nullptr;
  shell::App* app = nullptr;
};
Driver& driver() {
  static Driver d;
  return d;
}

// Holds its own reference to the socket and to the data input stream. out is borrowed from the
// socket's stream, and on_line does not release it.
struct Connection {
  GSocketConnection* socket;
  GDataInputStream* in;
  GOutputStream* out;
};

// answer and the read loop call each other, so this is declared ahead.
void read_next(Connection* c);

void answer(Connection* c, const Json& reply) {
  auto text = base::json::dump(reply) + "\n";
  g_output_stream_write_all(c->out, text.data(), text.size(), nullptr, nullptr, nullptr);
  // The next line is read only after this answer is written. Each connection therefore handles one
  // request at a time, in order.
  read_next(c);
}

std::shared_ptr<shell::Window> main_window() {
  auto desktop = driver().shell->desktop();
  // Null when there is no desktop or no window named "main".
  return desktop ? desktop->window("main") : nullptr;
}

Json window_record() {
  auto w = main_window();
  if (!w) return Json{{"ok", false}, {"error", "no main window"}};
  auto title = w->title();
  auto size = w->inner_size();
  auto state = w->state();
  // Any failed query turns the whole record into an error answer.
  if (!title.ok() || !size.ok() || !state.ok()) return Json{{"ok", false}, {"error", "window query failed"}};
  GtkWindow* gw = driver().shell->gtk_window("main");
  // The icon size is reported as 0 by 0 when there is no GTK window or no icon.
  GdkPixbuf* icon = gw ? gtk_window_get_icon(gw) : nullptr;
  return Json{{"ok", true},
              {"iconWidth", icon ? gdk_pixbuf_get_width(icon) : 0},
              {"iconHeight", icon ? gdk_pixbuf_get_height(icon) : 0},
              {"title", *title},
              {"width", size->width},
              {"height", size->height},
              {"visible", state->visible},
              {"minimized", state->minimized},
              {"focused", state->focused},
              {"decorated", state->decorated}};
}

struct EvalJob {
  Connection* connection;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the job allocated in handle, so it is freed on both paths.
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    answer(job->connection, Json{{"ok", false}, {"error", error ? error->message : "failed"}});
    if (error) g_error_free(error);
    return;
  }
  Json out = nullptr;
  // An undefined result is answered as null. Otherwise the value goes through JSON text and is
  // parsed without exceptions.
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) out = Json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  answer(job->connection, Json{{"ok", true}, {"value", out}});
}

// Every branch answers exactly once, either here or in on_eval_done for "eval". That answer also
// starts the next read, so a branch that never answered would stall the connection.
void handle(Connection* c, const Json& req) {
  std::string op = req.value("op", "");
  WebKitWebView* view = driver().shell->web_view("main");
  if (op == "eval") {
    if (!view) return answer(c, Json{{"ok", false}, {"error", "no web view"}});
    auto body = req.value("js", "");
    // WebKit runs the "js" text as a function body with no arguments, so a script must use return
    // to hand a value back.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_eval_done, new EvalJob{c});
    return;
  }
  if (op == "env") {
    const char* v = std::getenv(req.value("name", "").c_str());
    return answer(c, Json{{"ok", true}, {"value", v ? Json(v) : Json()}});
  }
  if (op == "window") return answer(c, window_record());
  if (op == "resize") {
    GtkWindow* w = driver().shell->gtk_window("main");
    if (!w) return answer(c, Json{{"ok", false}, {"error", "no window"}});
    // A missing width or height falls back to 1.
    gtk_window_resize(w, req.value("width", 1), req.value("height", 1));
    return answer(c, Json{{"ok", true}});
  }
  if (op == "hide") {
    GtkWindow* w = driver().shell->gtk_window("main");
    if (!w) return answer(c, Json{{"ok", false}, {"error", "no window"}});
    gtk_widget_hide(GTK_WIDGET(w));
    return answer(c, Json{{"ok", true}});
  }
  if (op == "close") {
    auto w = main_window();
    if (!w) return answer(c, Json{{"ok", false}, {"error", "no window"}});
    auto st = w->close();
    return answer(c, Json{{"ok", st.ok()}});
  }
  if (op == "load") {
    if (!view) return answer(c, Json{{"ok", false}, {"error", "no web view"}});
    // The answer comes as soon as the load starts. The "uri" op, with its loading flag, shows when
    // the page has finished.
    webkit_web_view_load_uri(view, req.value("url", "").c_str());
    return answer(c, Json{{"ok", true}});
  }
  if (op == "uri") {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    bool loading = view && webkit_web_view_is_loading(view);
    return answer(c, Json{{"ok", true}, {"value", uri ? Json(uri) : Json()}, {"loading", loading}});
  }
  if (op == "emit") {
    driver().app->emit(req.value("event", ""), req.value("payload", Json()));
    return answer(c, Json{{"ok", true}});
  }
  if (op == "records") {
    std::lock_guard lock(records().mutex);
    return answer(c, Json{{"ok", true}, {"decisions", records().decisions}, {"completions", records().completions}});
  }
  answer(c, Json{{"ok", false}, {"error", "unknown op " + op}});
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  // A null line means end of input or a read error, and the UTF-8 variant also returns null for
  // invalid UTF-8. In each case the connection's references and the struct are released, and no
  // further read is queued.
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
    return;
  }
  Json req = Json::parse(line, nullptr, false);
  g_free(line);
  // A line that is not JSON still gets an answer, so the connection keeps reading.
  if (req.is_discarded()) return answer(c, Json{{"ok", false}, {"error", "not JSON"}});
  handle(c, req);
}

void read_next(Connection* c) { g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c); }

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  // Takes its own reference, because the service drops its reference once this handler returns.
  // Returning TRUE claims the connection.
  auto* c = new Connection{G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr, nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  c->out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next(c);
  return TRUE;
}

void start_driver(shell::gtk::Shell& shell, shell::App& app) {
  // The pointers are set even when no driver socket is requested.
  driver().shell = &shell;
  driver().app = &app;
  const char* path = std::getenv("KORVANE_GUI_DRIVER");
  if (!path) return;
  ::unlink(path);  // left by this process before it restarted itself
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  // A failure to listen ends the process with exit code 3.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "driver: %s\n", error ? error->message : "cannot listen");
    std::exit(3);
  }
  // The listener holds the address now. The service itself is never released, so it stays alive
  // for the whole process.
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(service);
}

}  // namespace

int main(int argc, char** argv) {
  hub::start_process();
  hub::RunOptions options;
  if (const char* file = std::getenv("KORVANE_GUI_DEPLOYMENT")) {
    std::ifstream in(file, std::ios::binary);
    // Parsed without exceptions, so a malformed file still reaches deployment_with. An error from
    // deployment_with ends the program with exit code 2.
    auto overrides = shell::Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    auto d = hub::deployment_with({}, overrides);
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      return 2;
    }
    options.deployment = std::move(*d);
  }
  options.extra_plugins.push_back(std::make_shared<EchoPlugin>());
  // Wraps whatever policy the run builds, so the wrapper sees every check.
  options.wrap_policy = [](std::shared_ptr<const shell::AccessPolicy> inner) {
    return std::make_shared<RecordingPolicy>(std::move(inner));
  };
  options.setup = [](shell::App& app, const shell::Host& host) -> base::Status {
    // Wraps the completion the app holds at this point, which may be none; RecordingCompletion
    // handles a null one.
    app.manage<hub::SocialLoginCompletion>(
        std::make_shared<RecordingCompletion>(app.try_state<hub::SocialLoginCompletion>()));
    if (const char* save_path = std::getenv("KORVANE_GUI_SAVE_PATH"))
      app.manage<shell::Dialogs>(std::make_shared<AnsweringDialogs>(save_path));
    if (const char* root = std::getenv("KORVANE_GUI_BAMBU_ROOT")) {
      // Kept for the process: the sessions hold views of it.
      static std::vector<std::uint8_t> der;
      std::ifstream in(root, std::ios::binary);
      der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      auto fleet = std::make_shared<hub::bambu::FleetSettings>();
      // Printer certificates are checked against this one DER root alone.
      fleet->driver.roots = {bambu::Der(der)};
      app.manage(fleet);
    }
    auto st = hub::app_setup(app, host);
    if (!st.ok()) return st;
    // The forced failure comes only after app_setup succeeded, so the failure path is tried with
    // the product's setup already done.
    if (const char* forced = std::getenv("KORVANE_GUI_FAIL_SETUP")) return base::err(forced);
    return {};
  };
  // The driver starts through the started hook and gets the shell and app from it.
  options.started = start_driver;
  options.page_extension_dir = KORVANE_PAGE_EXTENSION_DIR;
  return hub::run(argc, argv, hub::embedded_frontend(), std::move(options));
}
