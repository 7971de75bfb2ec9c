/*
 * Hosts the app's windows as GTK windows holding WebKit views, serves the page's assets from the
 * page scheme, and carries commands from the page to the App and replies and events back. claim
 * registers the GtkApplication; run drives its loop, where the command-line signal either builds
 * the first instance's windows and runs the setup hook or hands a later instance's arguments to
 * deep links. Commands come in two ways, as requests on the IPC scheme that the gate checks, with
 * bodies read on a worker thread, and as script messages from the page; both become Invoke calls
 * that are held until setup ends. Replies go back as the IPC response or through the window's
 * event queue, which the page sink flushes on the main loop. The window table is shared under its
 * mutex with the sink and the desktop services.
 */
#include "shell/gtk/shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/stop_signals.h"
#include "base/url.h"
#include "base/url_text.h"
#include "shell/gtk/deep_links.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/event_queue.h"
#include "shell/gtk/ipc.h"
#include "shell/gtk/large_replies.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/start_script.h"
#include "shell/gtk/window.h"

namespace korvane::shell::gtk {

namespace {

constexpr const char* kTarget = "korvane::shell::gtk";

// A GObject reference that may be dropped on any thread: the unref itself happens on the main
// loop, where WebKit expects it.
template <typename T>
std::shared_ptr<T> main_ref(T* object) {
  // The shared pointer owns this extra reference, so the caller's own reference is untouched; the
  // deleter posts the unref instead of running it, because the last holder may be a worker thread.
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* p) { post_to_main([p] { g_object_unref(p); }); });
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type, Bytes body,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  // The body moves to the heap so GBytes can point at its storage without a copy; the free
  // function deletes it when the last GBytes reference goes, which can be long after this function
  // returns because the stream holds one.
  auto* heap = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, heap);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The response length is the exact body size, taken from the GBytes that wraps it.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // A null reason phrase is passed with the numeric status.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // fetch() reads Content-Type from the headers only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped here, after the request has been finished with the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// One window's state; copies share the host, queue and extension through their shared pointers, so
// a record returned by snapshot or find refers to the live objects.
struct WindowRecord {
  WindowOptions options;
  std::shared_ptr<GtkHostWindow> host;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<PageExtension> extension;
};

// The windows, shared with the page sink and the desktop services, which may outlive the shell.
struct WindowTable {
  mutable std::mutex mutex;
  std::vector<WindowRecord> list;

  // Copies under the lock so callers can push events and schedule flushes without holding the
  // mutex.
  std::vector<WindowRecord> snapshot() const {
    std::lock_guard lock(mutex);
    return list;
  }
  // Linear search returning a copy of the first record with the label; with duplicate labels the
  // earlier one wins, and nullopt means no such window.
  std::optional<WindowRecord> find(std::string_view label) const {
    std::lock_guard lock(mutex);
    for (const auto& r : list)
      if (r.options.label == label) return r;
    return std::nullopt;
  }
};

namespace {

// Takes events and channel messages from the app, pushes each into every window's queue, and posts
// a flush for a window only when its queue's push returns true.
class ShellPageSink final : public PageSink {
 public:
  ShellPageSink(std::shared_ptr<WindowTable> windows, std::string page_prefix)
      : windows_(std::move(windows)), page_prefix_(std::move(page_prefix)) {}

  void deliver_event(const std::string& event, const std::string& payload_json) override {
    for (auto& r : windows_->snapshot())
      if (r.events->push_event(event, payload_json)) schedule(r.options.label);
  }
  void deliver_channel(std::uint64_t id, const std::string& message_json) override {
    for (auto& r : windows_->snapshot())
      if (r.events->push_channel(id, message_json)) schedule(r.options.label);
  }

  void schedule(const std::string& label) {
    // The task captures the table's shared pointer and copies of the label and prefix, so it stays
    // valid even if the sink or the shell is gone by the time it runs.
    post_to_main([windows = windows_, label, prefix = page_prefix_] { flush(*windows, label, prefix); });
  }

  // On the main loop: everything queued for the window in one evaluation.
  static void flush(const WindowTable& windows, const std::string& label, const std::string& prefix) {
    // The window may have been removed between scheduling and running; then nothing happens.
    auto r = windows.find(label);
    if (!r) return;
    // The queue is drained before the view and page checks, so its contents are taken even when
    // the script is not evaluated.
    std::string script = r->events->take_script();
    WebKitWebView* view = r->host->web_view();
    if (script.empty() || !view) return;
    const char* uri = webkit_web_view_get_uri(view);
    // Only a view whose current address begins with the page prefix gets the script; any other
    // scheme, host or a view with no address receives nothing.
    if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) return;
    // Evaluated with no callback, so the script's result and any error are not observed.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  std::shared_ptr<WindowTable> windows_;
  std::string page_prefix_;
};

}  // namespace

// All shell state; the constructor derives the origin and prefix from the page scheme, makes a
// fresh channel secret shared by the gate, the start script and the reply listener, and starts the
// listener when one is configured.
struct Shell::Impl {
  Impl(ShellConfig c, App& a)
      : config(std::move(c)),
        app(a),
        page_origin(config.page_scheme + "://localhost"),
        page_prefix(page_origin + "/"),
        secret(new_channel_secret()),
        gate(secret),
        deep_links(std::make_shared<DeepLinkStore>(config.deep_link_schemes)),
        windows(std::make_shared<WindowTable>()),
        sink(std::make_shared<ShellPageSink>(windows, page_prefix)),
        large_replies{config.reply_listener, config.listener_reply_bytes} {
    if (config.reply_listener) config.reply_listener->serve(secret, page_origin);
  }

  ShellConfig config;
  App& app;
  std::string page_origin;
  std::string page_prefix;
  std::string secret;
  IpcGate gate;
  std::shared_ptr<DeepLinkStore> deep_links;
  std::shared_ptr<WindowTable> windows;
  std::shared_ptr<ShellPageSink> sink;
  LargeReplies large_replies;
  std::shared_ptr<GtkDesktop> desktop;
  std::shared_ptr<GtkDialogs> dialogs;
  std::shared_ptr<GioNotifications> notifications;
  std::shared_ptr<ProcessControl> process;

  // Created in claim; the context is created lazily by make_context on the first launch.
  GtkApplication* gapp = nullptr;
  WebKitWebContext* context = nullptr;
  // Kept from claim for both run and forward.
  int argc = 0;
  char** argv = nullptr;
  Hooks hooks;
  // Set on the first local command line; any later command line, or a remote one, goes to
  // later_launch.
  bool launched = false;
  bool setup_done = false;
  // Set only after the setup hook succeeds; until then dispatch holds calls in held_calls.
  std::vector<std::function<void()>> held_calls;  // commands that arrived before the setup hook ended
  // Set to 101 when setup fails and then overrides the loop's status in run.
  std::optional<int> exit_code;
  // Set by process control; run re-executes the program after the loop ends.
  bool restart = false;

  // Prefix match on a possibly null address; null counts as not our page.
  bool own_page(const char* uri) const {
    return uri && std::string_view(uri).substr(0, page_prefix.size()) == page_prefix;
  }

  // ---- start-up ----

  void make_context() {
    // Idempotent: a second call keeps the existing context.
    if (context) return;
    WebKitWebsiteDataManager* data = nullptr;
    // With no data directory the data manager is ephemeral and nothing is kept on disk; an empty
    // cache directory falls back to the data directory.
    if (config.data_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      data = webkit_website_data_manager_new(
          "base-data-directory", config.data_dir.c_str(), "base-cache-directory",
          config.cache_dir.empty() ? config.data_dir.c_str() : config.cache_dir.c_str(), nullptr);
    }
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    // The context keeps the manager through its property, so the local reference can go.
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (!config.page_extension_dir.empty()) {
      // The extension serves our own page only; it learns the origin here.
      webkit_web_context_set_web_extensions_directory(context, config.page_extension_dir.c_str());
      // The floating string variant is consumed by the call.
      webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(page_origin.c_str()));
    }
    // Both schemes exist before the first web view does.
    webkit_web_context_register_uri_scheme(context, config.page_scheme.c_str(), &Impl::on_page_request, this, nullptr);
    // The raw Impl pointer is the user data for both handlers, with no destroy function.
    webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), &Impl::on_ipc_request, this,
                                           nullptr);
  }

  // Per-handler user data owned by the signal closure and deleted by its destroy callback; it
  // names the window by label, so handlers always look up the current record.
  struct ViewLink {
    Impl* impl;
    std::string label;
  };

  void set_icon(GtkWindow* window) {
    const auto& icon = config.icon;
    // The pixel data must be exactly width × height × 4 bytes, e.g. 4096 for a 32 × 32 icon; any
    // other size leaves the default icon.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
      return;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the config's storage.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  void create_window(const WindowOptions& options) {
    GtkWidget* window = gtk_application_window_new(gapp);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width), static_cast<int>(options.height));
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    set_icon(GTK_WINDOW(window));

    auto [r, g, b, a] = options.background;
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS wants alpha from 0 to 1, so a = 255 gives 1 and a = 0 gives 0; the doubled braces are
    // literal braces for fmt.
    auto css_text = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", r, g, b, a / 255.0);
    gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The start script carries the secret, so it is injected at document start into the top frame
    // only, and only for addresses under the page prefix.
    auto script_text = start_script(secret, page_origin, kRawEndpoint);
    std::string pattern = page_prefix + "*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The detailed signal name limits the handler to messages sent to this one message handler
    // name.
    std::string signal = fmt::format("script-message-received::{}", kMessageHandler);
    g_signal_connect_data(
        content, signal.c_str(), G_CALLBACK(&Impl::on_page_message), new ViewLink{this, options.label},
        [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandler).c_str());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // The view is built with the shared context, so both custom schemes already resolve for its
    // first load.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    // The view holds the settings and content manager through its properties, so the local
    // references can go.
    g_object_unref(settings);
    g_object_unref(content);
    // The view gets the same color as the window's CSS background, converted from 0–255 channels
    // to 0–1.
    GdkRGBA background{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(&Impl::on_load_changed), new ViewLink{this, options.label},
        [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); }, GConnectFlags(0));

    // A missing dimension becomes 0, so setting only a minimum width leaves the height free.
    if (options.min_width || options.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(options.min_width.value_or(0));
      geometry.min_height = static_cast<int>(options.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
      // The request also holds for resizes GTK itself makes.
      gtk_widget_set_size_request(view, geometry.min_width, geometry.min_height);
    }
    gtk_container_add(GTK_CONTAINER(window), view);

    // Every window gets its own host wrapper, event queue and extension state.
    WindowRecord record{options,
                        std::make_shared<GtkHostWindow>(options.label, GTK_WINDOW(window), WEBKIT_WEB_VIEW(view)),
                        std::make_shared<EventQueue>(), std::make_shared<PageExtension>()};
    g_signal_connect_data(
        view, "user-message-received", G_CALLBACK(&Impl::on_extension_message), new ViewLink{this, options.label},
        [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); }, GConnectFlags(0));
    {
      // The record is published before the first load, so load, message and extension handlers for
      // this view can find it.
      std::lock_guard lock(windows->mutex);
      windows->list.push_back(record);
    }

    std::string url = options.url;
    // One leading slash is dropped because the prefix already ends in one, e.g. "/index.html"
    // becomes prefix + "index.html"; an empty address loads the prefix itself.
    if (!url.empty() && url[0] == '/') url.erase(0, 1);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (page_prefix + url).c_str());
    if (options.visible) {
      gtk_widget_show_all(window);
      if (options.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
      // A hidden window still shows its view, so the page loads and only the window stays
      // unmapped.
      gtk_widget_show(view);
    }
  }

  void first_launch(const std::vector<std::string>& args) {
    // Windows are created before the setup hook runs, so setup can find them; on failure the loop
    // quits with exit code 101 and the held calls never run.
    launched = true;
    deep_links->set_launch_arguments(args);
    if (hooks.run_event) hooks.run_event(RunEvent::Ready);
    make_context();
    for (const auto& options : config.windows) create_window(options);
    if (hooks.setup) {
      auto st = hooks.setup();
      if (!st.ok()) {
        if (hooks.setup_failed) hooks.setup_failed(st.error());
        exit_code = 101;
        g_application_quit(G_APPLICATION(gapp));
        return;
      }
    }
    setup_done = true;
    // held_calls is moved out before running, and setup_done is already true, so calls made from
    // inside these go straight to the app.
    auto held = std::move(held_calls);
    for (auto& fn : held) fn();
  }

  void later_launch(const std::vector<std::string>& args, const std::string& cwd) {
    // Deep links get the arguments first, then the second-instance hook sees the same arguments
    // with the caller's working directory.
    deep_links->deliver(app, args);
    if (hooks.second_instance) hooks.second_instance(args, cwd);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    // Index 0, the program name, is skipped.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(line) && !self->launched) {
      self->first_launch(args);
    } else {
      const gchar* cwd = g_application_command_line_get_cwd(line);
      self->later_launch(args, cwd ? cwd : "");
    }
    // The value returned is the exit status of this command line, which a remote instance reports
    // from forward.
    return 0;
  }

  // ---- the page protocol ----

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only host localhost with no port is served; the path is percent-decoded before the asset
    // lookup, and any other request, or a missing asset, ends with a not-found error.
    auto url = base::parse_url(webkit_uri_scheme_request_get_uri(request));
    std::optional<AssetResponse> page;
    if (url.ok() && url->host == "localhost" && !url->port)
      page = serve_asset(self->config.assets, base::url_text::percent_decode(url->path), self->config.content_security_policy);
    if (!page) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // The policy header is sent only when the asset response carries one.
    if (page->content_security_policy) headers.emplace_back("Content-Security-Policy", *page->content_security_policy);
    finish_request(request, 200, page->content_type, std::move(page->body), headers);
  }

  // ---- the command channel ----

  std::optional<std::string> label_of(WebKitWebView* view) const {
    // Nullopt for a view that is not one of this shell's windows.
    std::lock_guard lock(windows->mutex);
    for (const auto& r : windows->list)
      if (r.host->web_view() == view) return r.options.label;
    return std::nullopt;
  }

  void answer(WebKitURISchemeRequest* request, const IpcResponse& response) const {
    // Every IPC response, including refusals and body read errors, allows only the page origin and
    // forbids caching.
    finish_request(request, response.status, response.content_type, response.body,
                   {{"Access-Control-Allow-Origin", page_origin}, {"Cache-Control", "no-store"}});
  }

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    IpcRequest head;
    // A null method becomes empty, and the gate sees that value.
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    head.method = method ? method : "";
    head.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) head.headers.emplace_back(name, value);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) {
      head.window = self->label_of(view);
      const char* uri = webkit_web_view_get_uri(view);
      head.page_url = uri ? uri : "";
    }
    // The gate sees method, address, headers, window and page address before any body is read, so
    // a refused request never has its body read.
    if (auto refused = self->gate.refuse(head)) {
      self->answer(request, *refused);
      return;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
      self->route(request, std::move(head));
      return;
    }
    // Bodies can be large: read them off the main loop, in large pieces.
    auto* job = new BodyJob{self, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body, std::move(head), {}};
    GTask* task = g_task_new(nullptr, nullptr, &Impl::on_body_read, nullptr);
    g_task_set_task_data(task, job, [](gpointer p) {
      auto* j = static_cast<BodyJob*>(p);
      g_object_unref(j->stream);
      g_object_unref(j->request);
      delete j;
    });
    // read_body runs on a GLib worker thread; the completion callback runs back on the
    // thread-default context of the g_task_new call, here the main loop.
    g_task_run_in_thread(task, &Impl::read_body);
    g_object_unref(task);
  }

  // An empty error string means the whole body was read into head.body.
  struct BodyJob {
    Impl* impl;
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    IpcRequest head;
    std::string error;
  };

  static void read_body(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<BodyJob*>(data);
    // Each round grows the buffer by 1 MiB, reads up to that much, then trims to the bytes
    // actually read; a 2.5 MiB body takes at least three reads plus the zero-length read that ends
    // it.
    constexpr std::size_t kPiece = 1 << 20;
    Bytes& out = job->head.body;
    for (;;) {
      std::size_t at = out.size();
      out.resize(at + kPiece);
      GError* error = nullptr;
      gssize n = g_input_stream_read(job->stream, out.data() + at, kPiece, nullptr, &error);
      if (n < 0) {
        job->error = error ? error->message : "read failed";
        if (error) g_error_free(error);
        // On failure the buffer keeps only the bytes read before the error, and the message goes
        // into the job.
        out.resize(at);
        break;
      }
      out.resize(at + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    // The task always reports success; a read failure travels in job->error instead.
    g_task_return_boolean(task, TRUE);
  }

  static void on_body_read(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<BodyJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->error.empty()) {
      // A body read error answers 400 with the message as plain text, and the call is never
      // routed.
      job->impl->answer(job->request,
                        IpcResponse{400, "text/plain; charset=utf-8", Bytes(job->error.begin(), job->error.end())});
      return;
    }
    job->impl->route(job->request, std::move(job->head));
  }

  void route(WebKitURISchemeRequest* request, IpcRequest head) {
    // The gate either answers directly, for instance on a malformed request, or yields a call to
    // dispatch.
    auto accepted = gate.accept(std::move(head));
    if (auto* response = std::get_if<IpcResponse>(&accepted)) {
      answer(request, *response);
      return;
    }
    Invoke call = std::move(std::get<Invoke>(accepted));
    // The request is kept alive until the resolver has run on any thread, and its final unref is
    // posted to the main loop.
    auto pending = main_ref(request);
    auto record = windows->find(call.window);
    // The extension belongs to the call's target window, or is null when that window is unknown.
    auto extension = record ? record->extension : nullptr;
    call.resolver = Resolver([this, pending, extension](Reply reply) {
      // Any thread: the request is finished on the main loop.
      auto parked = large_replies.park(reply, extension.get());
      // A reply is sent inline, as a token whose data goes over a descriptor to the extension when
      // the parked fd is non-negative, or as a location address otherwise.
      IpcResponse response = !parked             ? response_for(reply)
                             : parked->fd >= 0 ? reply_token_response(parked->token)
                                               : reply_location_response(parked->url);
      post_to_main([this, pending, response = std::move(response), parked] {
        // The descriptor handoff is issued before the response that names its token.
        if (parked && parked->fd >= 0) send_to_extension(webkit_uri_scheme_request_get_web_view(pending.get()), *parked);
        answer(pending.get(), response);
      });
    });
    dispatch(std::move(call));
  }

  // ---- events to the page ----

  static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* link = static_cast<ViewLink*>(data);
    Impl* self = link->impl;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Non-string messages are ignored.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    // The secret is passed so that a message without it can be turned away; a null result drops
    // the message.
    auto message = read_page_message(text ? text : "", self->secret);
    g_free(text);
    auto record = self->windows->find(link->label);
    if (!message || !record || !record->host->web_view()) return;
    WebKitWebView* view = record->host->web_view();
    const char* uri = webkit_web_view_get_uri(view);
    if (message->kind == PageMessage::Kind::Ready) {
      // Only our own page receives deliveries.
      if (self->own_page(uri) && record->events->page_ready()) self->sink->schedule(link->label);
      return;
    }
    Invoke call;
    call.command = std::move(message->command);
    call.body = std::move(message->args);
    call.repeated_keys = std::move(message->repeated_keys);
    call.window = link->label;
    call.origin_url = uri ? uri : "";
    auto events = record->events;
    auto sink = self->sink;
    // The document number is fixed at dispatch; a reply arriving after a navigation has changed it
    // is dropped.
    std::uint64_t document = events->document();
    // The lambda holds shared pointers and a copy of large_replies, not the Impl, so it can run on
    // any thread after the shell is gone.
    call.resolver = Resolver([events, sink, document, large = self->large_replies, windows = self->windows,
                              extension = record->extension, id = std::move(message->id),
                              label = link->label](Reply reply) {
      if (events->document() != document) return;  // its page is gone
      auto parked = large.park(reply, extension.get());
      std::string item = !parked             ? reply_item(id, reply)
                         : parked->fd >= 0 ? reply_token_item(id, parked->token)
                                           : reply_location_item(id, parked->url);
      if (parked && parked->fd >= 0)
        post_to_main([windows, label, parked = *parked] {
          auto r = windows->find(label);
          send_to_extension(r ? r->host->web_view() : nullptr, parked);
        });
      if (events->push_reply(document, std::move(item))) sink->schedule(label);
    });
    // A refused message still replies through the same resolver, so the page gets a rejection, but
    // the app never sees the call.
    if (message->refusal) return call.resolver.reject(std::move(*message->refusal));
    self->dispatch(std::move(call));
  }

  void dispatch(Invoke call) {
    if (!setup_done) {
      // std::function needs a copyable callable; holding the call behind a shared pointer meets
      // that without copying the Invoke.
      auto shared = std::make_shared<Invoke>(std::move(call));
      held_calls.push_back([this, shared] { app.invoke(std::move(*shared)); });
      return;
    }
    app.invoke(std::move(call));
  }

  static gboolean on_extension_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* link = static_cast<ViewLink*>(data);
    // Only the hello message is handled; returning FALSE leaves any other message for other
    // handlers.
    if (g_strcmp0(webkit_user_message_get_name(message), kExtensionHello) != 0) return FALSE;
    if (auto record = link->impl->windows->find(link->label)) record->extension->ready = true;
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* link = static_cast<ViewLink*>(data);
    // From the commit on, the old document is gone; the new one reports in when it is ready.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (auto record = link->impl->windows->find(link->label)) record->events->page_gone();
  }

  void release_bus_name() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp));
    if (!bus) return;
    // The name is released before the restart's exec so the replacement, registering the same
    // application id, is not treated as a second instance; the call waits at most 2000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", config.application_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // Flushing makes sure the release has been written before the process is replaced.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

namespace {

// Restart only sets the flag and quits the loop; the exec itself happens in run after the loop has
// ended.
class GtkProcessControl final : public ProcessControl {
 public:
  explicit GtkProcessControl(Shell::Impl* impl) : impl_(impl) {}
  base::Status restart() override;

 private:
  Shell::Impl* impl_;
};

}  // namespace

base::Status GtkProcessControl::restart() {
  impl_->restart = true;
  g_application_quit(G_APPLICATION(impl_->gapp));
  // Success is reported as soon as the quit has been requested.
  return {};
}

Shell::Shell(ShellConfig config, App& app) : impl_(std::make_unique<Impl>(std::move(config), app)) {
  app.set_page_sink(impl_->sink);
  auto windows = impl_->windows;
  // The desktop and dialog services capture the window table, not the Impl, so they keep working,
  // over an empty table, after the shell is destroyed.
  impl_->desktop = std::make_shared<GtkDesktop>([windows] {
    std::vector<std::shared_ptr<GtkHostWindow>> out;
    for (auto& r : windows->snapshot()) out.push_back(r.host);
    return out;
  });
  // Resolves a label to its GTK window, or null for an unknown label.
  impl_->dialogs = std::make_shared<GtkDialogs>([windows](const std::string& label) -> GtkWindow* {
    auto r = windows->find(label);
    return r ? r->host->gtk_window() : nullptr;
  });
  impl_->process = std::make_shared<GtkProcessControl>(impl_.get());
}

Shell::~Shell() {
  {
    // Clearing the table first drops every window record, so holders of the shared table see no
    // windows from here on.
    std::lock_guard lock(impl_->windows->mutex);
    impl_->windows->list.clear();
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

base::Result<bool> Shell::claim(int argc, char** argv) {
  impl_->argc = argc;
  impl_->argv = argv;
  // Arguments are kept for run or forward; the command-line handler and notifications are attached
  // before registration.
  impl_->gapp = gtk_application_new(impl_->config.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->gapp, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  impl_->notifications = std::make_shared<GioNotifications>(G_APPLICATION(impl_->gapp));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->gapp), nullptr, &error)) {
    std::string message = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    return base::err(std::move(message));
  }
  // True when this process is the primary instance and should call run; false when another process
  // holds the id and forward should be called.
  return !g_application_get_is_remote(G_APPLICATION(impl_->gapp));
}

int Shell::forward() {
  // A remote instance's run sends the command line to the running one and answers its status.
  return g_application_run(G_APPLICATION(impl_->gapp), impl_->argc, impl_->argv);
}

namespace {
// SIGTERM and SIGINT end the loop like closing the window does, so the exit run event runs,
// workers are joined and the log is shut down; a loop or an exit that is held up past the
// grace ends the process all the same.
gboolean on_stop_signal(gpointer data) {
  // Runs as an idle source on the main loop and quits the application there.
  auto* gapp = static_cast<GApplication*>(data);
  base::log::info(kTarget, "stopping on a signal");
  g_application_quit(gapp);
  // Removing the source makes each signal quit the loop once.
  return G_SOURCE_REMOVE;
}
}  // namespace

int Shell::run(Hooks hooks) {
  impl_->hooks = std::move(hooks);
  GApplication* gapp = G_APPLICATION(impl_->gapp);
  // The watcher captures this pointer; the extra reference keeps the application alive even after
  // the destructor drops its own.
  g_object_ref(gapp);  // the watcher's, for the rest of the process
  // The watcher's callback only queues the idle source, so the quit always happens on the main
  // loop; failure to watch is logged and does not stop the run.
  if (auto st = base::watch_stop_signals([gapp] { g_idle_add(on_stop_signal, gapp); }); !st.ok())
    base::log::warn(kTarget, "stop signals: {}", st.error());
  int status = g_application_run(G_APPLICATION(impl_->gapp), impl_->argc, impl_->argv);
  // The exit event runs after the loop ends, for a quit, a signal and a restart alike.
  if (impl_->hooks.run_event) impl_->hooks.run_event(RunEvent::Exit);
  if (impl_->restart) {
    base::log::info(kTarget, "restarting");
    base::log::shutdown();
    impl_->release_bus_name();
    char self_path[] = "/proc/self/exe";
    // Only the program name is passed, so a restarted process starts with no further arguments;
    // the image is always re-read from /proc/self/exe.
    char* const args[] = {impl_->argv && impl_->argc > 0 ? impl_->argv[0] : self_path, nullptr};
    ::execv(self_path, args);
    // execv returns only on failure, and then run returns 1.
    std::perror("restart failed");
    return 1;
  }
  // A setup failure's 101 takes precedence over the loop's own status.
  return impl_->exit_code.value_or(status);
}

// Bundles the shared services; each field shares ownership with the shell.
Host Shell::host() {
  Host h;
  h.desktop = impl_->desktop;
  h.dialogs = impl_->dialogs;
  h.notifications = impl_->notifications;
  h.process = impl_->process;
  h.deep_links = impl_->deep_links;
  return h;
}

std::shared_ptr<Desktop> Shell::desktop() { return impl_->desktop; }

// Null for an unknown label, both here and in web_view.
GtkWindow* Shell::gtk_window(std::string_view label) const {
  auto r = impl_->windows->find(label);
  return r ? r->host->gtk_window() : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  auto r = impl_->windows->find(label);
  return r ? r->host->web_view() : nullptr;
}

}  // namespace korvane::shell::gtk
