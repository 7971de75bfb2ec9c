/*
 * Routes each shell command, by its name, to a handler called an arm, then sends the arm's reply
 * back through the call's resolver. Each entry in kArms sets one of three kinds of arm. Main arms
 * reply on the calling thread. Keyring arms prepare work on the calling thread, and that work runs
 * in arrival order on a strand of the blocking pool. Task arms run as coroutines on the runtime's
 * executor. Most arms read their arguments with shell::Args, look up a shared service in the App's
 * state, await the subsystem's operation and convert the result with a small reply helper.
 * dispatch returns false for an unknown name and leaves the call untouched.
 */
#include "lib/dispatcher.h"

#include <array>
#include <functional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bambu/commands.h"
#include "bambu/control.h"
#include "bambu/startup.h"
#include "base/clock.h"
#include "base/log.h"
#include "file_transfer/download.h"
#include "file_transfer/save_bytes.h"
#include "file_transfer/storage_fetch.h"
#include "label_pdf/commands.h"
#include "gcode_header/commands.h"
#include "gcode_library/upload.h"
#include "gcode_stage/commands.h"
#include "lib/paths.h"
#include "lib/small_commands.h"
#include "printer_http/credentials.h"
#include "printer_http/fetch.h"
#include "printer_http/upload.h"
#include "report_pdf/commands.h"
#include "shell/runtime/args.h"
#include "velquist_commands/commands.h"
#include "ssh_tunnel/tunnel.h"

namespace korvane::hub {

namespace {

namespace asio = boost::asio;
using shell::App;
using shell::Invoke;
using shell::Reply;

// The lookup returns a Result. Every arm turns a failed lookup into Reply::failure before it reads
// anything further.
base::Result<std::shared_ptr<HostServices>> host_services(const App& app, const Invoke& call) {
  return app.state_for<HostServices>("services", call.command);
}

// Main-thread arms reply synchronously; task arms run on the run time.
using MainArm = Reply (*)(App&, const Invoke&);
// Task arms may take the call's body: it is theirs for the task's lifetime.
using TaskArm = asio::awaitable<Reply> (*)(App&, Invoke&);
// Keyring arms read their arguments on the main thread and give the work, which may wait on the
// keyring, to the keyring lane; they may take the call's body for it.
using KeyringWork = std::function<Reply()>;
using KeyringArm = KeyringWork (*)(App&, Invoke&);

// An entry must set at least one pointer. dispatch checks main, then keyring, and otherwise runs
// task without checking it.
struct Arm {
  std::string_view name;
  MainArm main = nullptr;
  TaskArm task = nullptr;
  KeyringArm keyring = nullptr;
};

// The main thread never waits on the keyring (the window would freeze for as long as the secret
// call's limit). Its commands' work runs on the blocking pool instead, one after the other in the
// order the commands arrived, so that a load never overlaps a save and the last save wins.
struct KeyringLane {
  // The strand runs posted work one piece at a time and in posting order, and the pool's threads
  // keep that work off the main thread.
  explicit KeyringLane(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}
  asio::strand<asio::thread_pool::executor_type> strand;
};

// Made by the first keyring command: dispatch runs on the main thread only.
KeyringLane& keyring_lane(App& app) {
  // try_state returns null until the first keyring command creates the lane and hands it to the
  // App. Every later command reuses the same strand, which is what keeps keyring work ordered.
  auto lane = app.try_state<KeyringLane>();
  if (!lane) {
    lane = std::make_shared<KeyringLane>(app.runtime().blocking_pool());
    app.manage(lane);
  }
  return *lane;
}

// A synchronous command whose work may wait on the keyring (the annotation commands read the
// signed-in account's token), run whole on the keyring lane.
template <MainArm arm>
KeyringWork on_keyring_lane(App& app, Invoke& call) {
  // The whole call is moved into the work, because the work runs on the lane after dispatch has
  // returned. app is captured by reference, so it must outlive any queued work.
  return [&app, call = std::move(call)] { return arm(app, call); };
}

Reply open_logs_folder_arm(App& app, const Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) return Reply::failure(services.error());
  auto st = open_logs_folder(*(*services)->opener);
  if (!st.ok()) return Reply::failure(st.error());
  return Reply::ok(nullptr);
}

Reply local_ipv4_addresses_arm(App& app, const Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) return Reply::failure(services.error());
  return Reply::ok(local_ipv4_addresses(*(*services)->network));
}

asio::awaitable<Reply> power_on_battery_arm(App& app, Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) co_return Reply::failure(services.error());
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto read = [root = (*services)->power_supply_root] { return power_on_battery(root); };
  // Reading the power state runs on the blocking pool so it does not hold an executor thread. Only
  // the root path is copied into the closure.
  bool on_battery = co_await app.runtime().spawn_blocking(std::move(read));
  co_return Reply::ok(on_battery);
}

// ---- HTTP printer hosts ----

namespace ph = printer_http;

base::Result<std::shared_ptr<ph::PrinterHttp>> printer_http_state(const App& app, const Invoke& call) {
  return app.state_for<ph::PrinterHttp>("http", call.command);
}

Reply status_reply(const base::Status& st) { return st.ok() ? Reply::ok(nullptr) : Reply::failure(st.error()); }

asio::awaitable<Reply> printer_fetch_arm(App& app, Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) co_return Reply::failure(http.error());
  // The call's body is moved into the fetch, as task arms may do, and the origin URL goes with it.
  auto op = ph::printer_fetch(*http, std::move(call.body), call.origin_url);
  auto frame = co_await std::move(op);
  if (!frame.ok()) co_return Reply::failure(frame.error());
  co_return Reply::bytes(std::move(*frame));
}

asio::awaitable<Reply> printer_fetch_read_arm(App& app, Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) co_return Reply::failure(http.error());
  auto id = shell::Args(call).string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto op = ph::printer_fetch_read(*http, std::move(*id));
  auto piece = co_await std::move(op);
  if (!piece.ok()) co_return Reply::failure(piece.error());
  co_return Reply::bytes(std::move(*piece));
}

Reply printer_fetch_cancel_arm(App& app, const Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) return Reply::failure(http.error());
  auto id = shell::Args(call).string("id");
  if (!id.ok()) return Reply::failure(id.error());
  ph::printer_fetch_cancel(**http, *id);
  return Reply::ok(nullptr);
}

asio::awaitable<Reply> printer_upload_open_arm(App& app, Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) co_return Reply::failure(http.error());
  shell::Args args(call);
  // The record is read together with the members repeated under "upload", so read_upload_meta can
  // see which keys appeared more than once.
  auto upload = args.record<ph::UploadMeta>(
      "upload", [&](const shell::Json& v) { return ph::read_upload_meta(v, args.repeated_members("upload")); });
  if (!upload.ok()) co_return Reply::failure(upload.error());
  auto channel_id = args.channel_id("progress");
  if (!channel_id.ok()) co_return Reply::failure(channel_id.error());
  // The sink holds the channel named by the "progress" argument by value, so it can still send
  // messages after this arm's locals are gone.
  ph::ProgressSink sink = [channel = app.channel(*channel_id)](const shell::Json& message) { channel.send(message); };
  auto op = ph::printer_upload_open(*http, std::move(*upload), std::move(sink));
  auto st = co_await std::move(op);
  co_return status_reply(st);
}

asio::awaitable<Reply> printer_upload_chunk_arm(App& app, Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) co_return Reply::failure(http.error());
  // The body is moved into the upload and the headers are passed as they are. No other argument is
  // read.
  auto op = ph::printer_upload_chunk(*http, std::move(call.body), call.headers);
  auto st = co_await std::move(op);
  co_return status_reply(st);
}

asio::awaitable<Reply> printer_upload_finish_arm(App& app, Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) co_return Reply::failure(http.error());
  auto id = shell::Args(call).string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto op = ph::printer_upload_finish(*http, std::move(*id));
  auto st = co_await std::move(op);
  co_return status_reply(st);
}

Reply printer_upload_cancel_arm(App& app, const Invoke& call) {
  auto http = printer_http_state(app, call);
  if (!http.ok()) return Reply::failure(http.error());
  auto id = shell::Args(call).string("id");
  if (!id.ok()) return Reply::failure(id.error());
  ph::printer_upload_cancel(**http, *id);
  return Reply::ok(nullptr);
}

// The user's protection unless a test or the shell manages its own.
std::shared_ptr<platform::DataProtection> credentials_protection(const App& app) {
  // A DataProtection managed by the App takes precedence over the user's default one.
  if (auto own = app.try_state<platform::DataProtection>()) return own;
  return user_data_protection();
}

KeyringWork load_printer_credentials_arm(App& app, Invoke&) {
  // Nothing is read from the call. The folder and the protection are resolved on the main thread,
  // and only the loading, which may wait on the keyring, runs in the returned work.
  return [folder = printers_dir(), protection = credentials_protection(app)] {
    return Reply::ok(ph::load_printer_credentials(folder, *protection));
  };
}

KeyringWork save_printer_credentials_arm(App& app, Invoke& call) {
  auto payload = shell::Args(call).string("payload");
  // A bad argument still yields work, in the form of a failure reply, so errors come back through
  // the lane in the same arrival order as successes.
  if (!payload.ok()) return [error = payload.error()] { return Reply::failure(error); };
  return [folder = printers_dir(), protection = credentials_protection(app), payload = std::move(*payload)] {
    return status_reply(ph::save_printer_credentials(folder, *protection, payload));
  };
}

// ---- Bambu fleet ----

base::Result<std::shared_ptr<bambu::Manager>> manager_state(const App& app, const Invoke& call) {
  return app.state_for<bambu::Manager>("manager", call.command);
}

base::Result<std::shared_ptr<bambu::HubDiscovery>> discovery_state(const App& app, const Invoke& call) {
  return app.state_for<bambu::HubDiscovery>("discovery", call.command);
}

// The fleet's replies keep their member order.
template <typename T>
Reply fleet_reply(const base::Result<T>& r) {
  // A Json result is sent as it is, and any other type goes through the fleet's to_json first.
  if (!r.ok()) return Reply::failure(r.error());
  if constexpr (std::is_same_v<T, shell::Json>) return Reply::ok(*r);
  else return Reply::ok(bambu::to_json(*r));
}

// A fleet command that arrives before the start-up restore has ended waits for it (bounded), so
// that it sees the restored printers.
template <TaskArm arm>
asio::awaitable<Reply> after_restore(App& app, Invoke& call) {
  auto settling = bambu::restore_settled(app);
  co_await std::move(settling);
  // The arm is created only after the restore has settled, so it looks up its state and reads its
  // arguments after the restore. The spawning coroutine in dispatch owns call for the whole wait.
  auto op = arm(app, call);
  co_return co_await std::move(op);
}

asio::awaitable<Reply> bambu_list_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  // Listing needs both discovery and the manager. Either missing state fails the command before
  // anything is listed.
  auto op = bambu::bambu_list(**discovery, **manager);
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_probe_arm(App& app, Invoke& call) {
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  auto host = shell::Args(call).string("host");
  if (!host.ok()) co_return Reply::failure(host.error());
  auto op = bambu::bambu_probe(**manager, std::move(*host));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_states_arm(App& app, Invoke& call) {
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  auto op = bambu::bambu_states(**manager);
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_rename_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  shell::Args args(call);
  auto id = args.string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto name = args.string("name");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto op = bambu::bambu_rename(**discovery, **manager, std::move(*id), std::move(*name));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_remove_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  auto id = shell::Args(call).string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto op = bambu::bambu_remove(**discovery, **manager, std::move(*id));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_command_arm(App& app, Invoke& call) {
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  shell::Args args(call);
  auto id = args.string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  // The command argument is read as a control command record. A record that cannot be read fails
  // the command before the manager is touched.
  auto command = args.record<korvane::bambu::ControlCommand>("command", bambu::read_control_command);
  if (!command.ok()) co_return Reply::failure(command.error());
  auto op = bambu::bambu_command(**manager, std::move(*id), *command);
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_discover_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto op = bambu::bambu_discover(**discovery);
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_add_send_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  shell::Args args(call);
  auto serial = args.string("serial");
  if (!serial.ok()) co_return Reply::failure(serial.error());
  // name may be absent, while serial is required.
  auto name = args.optional_string("name");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto op = bambu::bambu_add_send(**discovery, **manager, std::move(*serial), std::move(*name));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_add_control_arm(App& app, Invoke& call) {
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  // This arm looks up the manager before discovery, unlike the other arms that need both. When
  // both are missing, the manager's error is the one reported.
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  shell::Args args(call);
  auto host = args.string("host");
  if (!host.ok()) co_return Reply::failure(host.error());
  auto serial = args.string("serial");
  if (!serial.ok()) co_return Reply::failure(serial.error());
  auto name = args.optional_string("name");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto code = args.string("code");
  if (!code.ok()) co_return Reply::failure(code.error());
  auto op = bambu::bambu_add_control(**manager, **discovery, std::move(*host), std::move(*serial), std::move(*name),
                                     std::move(*code));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_update_code_arm(App& app, Invoke& call) {
  auto manager = manager_state(app, call);
  if (!manager.ok()) co_return Reply::failure(manager.error());
  shell::Args args(call);
  auto id = args.string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto code = args.string("code");
  if (!code.ok()) co_return Reply::failure(code.error());
  auto op = bambu::bambu_update_code(**manager, std::move(*id), std::move(*code));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_connect_send_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto path = shell::Args(call).string("path");
  if (!path.ok()) co_return Reply::failure(path.error());
  // The connect commands take the runtime as well as discovery.
  auto op = bambu::bambu_connect_send(app.runtime(), **discovery, std::move(*path));
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

asio::awaitable<Reply> bambu_connect_status_arm(App& app, Invoke& call) {
  auto discovery = discovery_state(app, call);
  if (!discovery.ok()) co_return Reply::failure(discovery.error());
  auto op = bambu::bambu_connect_status(app.runtime(), **discovery);
  auto r = co_await std::move(op);
  co_return fleet_reply(r);
}

// ---- Print reports and label sheets ----

// The saved path, or null when the user cancelled the dialog.
Reply saved_reply(const base::Result<std::optional<std::string>>& r) {
  // There are three outcomes: a failure, null when the dialog was cancelled, or the saved path as
  // a string.
  if (!r.ok()) return Reply::failure(r.error());
  if (!r->has_value()) return Reply::ok(nullptr);
  return Reply::ok(**r);
}

asio::awaitable<Reply> save_print_report_arm(App& app, Invoke& call) {
  shell::Args args(call);
  // The document and the name are read before services are looked up, so a malformed document is
  // reported even when services are missing.
  auto doc = args.record<report_pdf::ReportDoc>("doc", report_pdf::report_doc_from_value);
  if (!doc.ok()) co_return Reply::failure(doc.error());
  auto name = args.string("suggestedName");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto services = host_services(app, call);
  if (!services.ok()) co_return Reply::failure(services.error());
  auto op = report_pdf::save_print_report(app, *(*services)->opener, std::move(*doc), std::move(*name));
  auto r = co_await std::move(op);
  co_return saved_reply(r);
}

asio::awaitable<Reply> save_label_sheet_arm(App& app, Invoke& call) {
  shell::Args args(call);
  // The label sheet is read by the same reader the fuzz and reader tests use, and its errors are
  // returned as they are.
  auto doc = args.record<label_pdf::LabelSheetDoc>("doc", label_pdf::label_sheet_doc_from_value);
  if (!doc.ok()) co_return Reply::failure(doc.error());
  auto name = args.string("suggestedName");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto services = host_services(app, call);
  if (!services.ok()) co_return Reply::failure(services.error());
  auto op = label_pdf::save_label_sheet(app, *(*services)->opener, std::move(*doc), std::move(*name));
  auto r = co_await std::move(op);
  co_return saved_reply(r);
}

asio::awaitable<Reply> print_print_report_arm(App& app, Invoke& call) {
  shell::Args args(call);
  // The window is not used, but a call from no window is refused as the command layer does.
  auto window = args.window(app);
  if (!window.ok()) co_return Reply::failure(window.error());
  auto doc = args.record<report_pdf::ReportDoc>("doc", report_pdf::report_doc_from_value);
  if (!doc.ok()) co_return Reply::failure(doc.error());
  auto services = host_services(app, call);
  if (!services.ok()) co_return Reply::failure(services.error());
  // Print files live directly in the local application folder, beside the logs.
  auto op = report_pdf::print_print_report(app, *(*services)->opener, app_local_dir(), base::system_clock(),
                                           std::move(*doc));
  auto st = co_await std::move(op);
  co_return status_reply(st);
}

// ---- File transfer ----

asio::awaitable<Reply> download_to_file_arm(App& app, Invoke& call) {
  shell::Args args(call);
  // All five arguments are read first. The request is filled only once every one of them has read,
  // and authToken and apiKey may be absent.
  transfer::DownloadRequest request;
  auto url = args.string("url");
  if (!url.ok()) co_return Reply::failure(url.error());
  auto name = args.string("suggestedName");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto id = args.string("downloadId");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto token = args.optional_string("authToken");
  if (!token.ok()) co_return Reply::failure(token.error());
  auto key = args.optional_string("apiKey");
  if (!key.ok()) co_return Reply::failure(key.error());
  request.url = std::move(*url);
  request.suggested_name = std::move(*name);
  request.download_id = std::move(*id);
  request.auth_token = std::move(*token);
  request.api_key = std::move(*key);
  auto op = transfer::download_to_file(app, std::move(request));
  auto r = co_await std::move(op);
  co_return saved_reply(r);
}

asio::awaitable<Reply> save_bytes_to_file_arm(App& app, Invoke& call) {
  // The raw body is moved into the save and the headers are passed as they are. No other argument
  // is read.
  auto op = transfer::save_bytes_to_file(app, std::move(call.body), call.headers);
  auto r = co_await std::move(op);
  co_return saved_reply(r);
}

asio::awaitable<Reply> fetch_storage_bytes_arm(App& app, Invoke& call) {
  shell::Args args(call);
  auto url = args.string("url");
  if (!url.ok()) co_return Reply::failure(url.error());
  auto sha256 = args.string("sha256");
  if (!sha256.ok()) co_return Reply::failure(sha256.error());
  auto max_bytes = args.u64("maxBytes");
  if (!max_bytes.ok()) co_return Reply::failure(max_bytes.error());
  // sha256 and maxBytes are passed on to the fetch, which returns the bytes that are sent back as
  // a bytes reply.
  auto op = transfer::fetch_storage_bytes(app, std::move(*url), std::move(*sha256), *max_bytes);
  auto bytes = co_await std::move(op);
  if (!bytes.ok()) co_return Reply::failure(bytes.error());
  co_return Reply::bytes(std::move(*bytes));
}

// ---- G-code staging and header summary ----

// The store a test manages, else null for the process-wide one.
std::shared_ptr<gcode::GcodeStageStore> stage_store(const App& app) { return app.try_state<gcode::GcodeStageStore>(); }

asio::awaitable<Reply> stage_gcode_open_arm(App& app, Invoke& call) {
  shell::Args args(call);
  auto name = args.string("fileName");
  if (!name.ok()) co_return Reply::failure(name.error());
  auto size = args.u64("size");
  if (!size.ok()) co_return Reply::failure(size.error());
  // stage_store may be null. The id this step returns is sent back as the reply, and finish and
  // discard each read an id argument.
  auto op = gcode::stage_gcode_open(app.runtime(), stage_store(app), std::move(*name), *size);
  auto id = co_await std::move(op);
  if (!id.ok()) co_return Reply::failure(id.error());
  co_return Reply::ok(*id);
}

asio::awaitable<Reply> stage_gcode_chunk_arm(App& app, Invoke& call) {
  auto op = gcode::stage_gcode_chunk(app.runtime(), stage_store(app), std::move(call.body), call.headers);
  auto st = co_await std::move(op);
  co_return status_reply(st);
}

asio::awaitable<Reply> stage_gcode_finish_arm(App& app, Invoke& call) {
  auto id = shell::Args(call).string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto op = gcode::stage_gcode_finish(app.runtime(), stage_store(app), std::move(*id));
  auto path = co_await std::move(op);
  if (!path.ok()) co_return Reply::failure(path.error());
  co_return Reply::ok(*path);
}

asio::awaitable<Reply> stage_gcode_discard_arm(App& app, Invoke& call) {
  auto id = shell::Args(call).string("id");
  if (!id.ok()) co_return Reply::failure(id.error());
  auto op = gcode::stage_gcode_discard(app.runtime(), stage_store(app), std::move(*id));
  // Discard's result carries no value, so once it completes the reply is always ok with null.
  co_await std::move(op);
  co_return Reply::ok(nullptr);
}

// The summary keeps its member order.
Reply gcode_summary_reply(const base::Result<gcode::GcodeHeaderSummary>& r) {
  if (!r.ok()) return Reply::failure(r.error());
  return Reply::ok(gcode::gcode_header_summary_json(*r));
}

asio::awaitable<Reply> inspect_gcode_file_arm(App& app, Invoke& call) {
  auto path = shell::Args(call).string("path");
  if (!path.ok()) co_return Reply::failure(path.error());
  auto op = gcode::inspect_gcode_file(app.runtime(), std::move(*path));
  auto r = co_await std::move(op);
  co_return gcode_summary_reply(r);
}

// ---- Hub G-code upload ----

asio::awaitable<Reply> upload_gcode_asset_arm(App& app, Invoke& call) {
  shell::Args args(call);
  auto path = args.string("path");
  if (!path.ok()) co_return Reply::failure(path.error());
  auto api_base = args.string("apiBase");
  if (!api_base.ok()) co_return Reply::failure(api_base.error());
  auto token = args.string("authToken");
  if (!token.ok()) co_return Reply::failure(token.error());
  auto op = gcode::upload_gcode_asset(app, std::move(*path), std::move(*api_base), std::move(*token));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Reply::failure(r.error());
  co_return Reply::ok(gcode::to_json(*r));
}

Reply cancel_gcode_upload_arm(App&, const Invoke& call) {
  auto sha256 = shell::Args(call).string("sha256");
  if (!sha256.ok()) return Reply::failure(sha256.error());
  // cancel_gcode_upload returns nothing, so the reply is ok as soon as the sha256 argument reads.
  gcode::cancel_gcode_upload(*sha256);
  return Reply::ok(nullptr);
}

// ---- SSH tunnel ----

asio::awaitable<Reply> open_ssh_tunnel_arm(App& app, Invoke& call) {
  shell::Args args(call);
  auto base_url = args.string("baseUrl");
  if (!base_url.ok()) co_return Reply::failure(base_url.error());
  auto token = args.string("token");
  if (!token.ok()) co_return Reply::failure(token.error());
  auto deployment = app.try_state<Deployment>();
  // The conditional yields a copy in both cases, and that copy lives as long as d does. Without a
  // managed Deployment, a default-constructed one supplies the host and the CA file.
  const Deployment& d = deployment ? *deployment : Deployment{};
  ssh::TunnelSettings settings;
  settings.hub_host = d.hub_host;
  settings.ca_file = d.tls_ca_file;
  // ssh_open_tunnel is called directly, not awaited, and the port it returns is sent back as
  // {"port": n}.
  auto port = ssh::ssh_open_tunnel(app.runtime().executor(), *base_url, std::move(*token), settings);
  if (!port.ok()) co_return Reply::failure(port.error());
  co_return Reply::ok(shell::Json{{"port", *port}});
}

asio::awaitable<Reply> close_ssh_tunnel_arm(App&, Invoke&) {
  // Closing is synchronous too. Its status becomes null on success or a failure reply.
  co_return status_reply(ssh::ssh_close_tunnel());
}

// Each subsystem adds its commands here as their operations exist.
constexpr std::array kArms{
    Arm{"bambu_list", nullptr, after_restore<bambu_list_arm>},
    Arm{"bambu_probe", nullptr, after_restore<bambu_probe_arm>},
    Arm{"bambu_states", nullptr, after_restore<bambu_states_arm>},
    Arm{"bambu_rename", nullptr, after_restore<bambu_rename_arm>},
    Arm{"bambu_remove", nullptr, after_restore<bambu_remove_arm>},
    Arm{"bambu_command", nullptr, after_restore<bambu_command_arm>},
    Arm{"bambu_discover", nullptr, after_restore<bambu_discover_arm>},
    Arm{"bambu_add_send", nullptr, after_restore<bambu_add_send_arm>},
    Arm{"bambu_add_control", nullptr, after_restore<bambu_add_control_arm>},
    Arm{"bambu_update_code", nullptr, after_restore<bambu_update_code_arm>},
    Arm{"bambu_connect_send", nullptr, after_restore<bambu_connect_send_arm>},
    Arm{"bambu_connect_status", nullptr, after_restore<bambu_connect_status_arm>},
    Arm{"open_logs_folder", open_logs_folder_arm, nullptr},
    Arm{"local_ipv4_addresses", local_ipv4_addresses_arm, nullptr},
    Arm{"power_on_battery", nullptr, power_on_battery_arm},
    Arm{"printer_fetch", nullptr, printer_fetch_arm},
    Arm{"printer_fetch_read", nullptr, printer_fetch_read_arm},
    Arm{"printer_fetch_cancel", printer_fetch_cancel_arm, nullptr},
    Arm{"printer_upload_open", nullptr, printer_upload_open_arm},
    Arm{"printer_upload_chunk", nullptr, printer_upload_chunk_arm},
    Arm{"printer_upload_finish", nullptr, printer_upload_finish_arm},
    Arm{"printer_upload_cancel", printer_upload_cancel_arm, nullptr},
    Arm{"load_printer_credentials", nullptr, nullptr, load_printer_credentials_arm},
    Arm{"save_printer_credentials", nullptr, nullptr, save_printer_credentials_arm},
    Arm{"stage_gcode_open", nullptr, stage_gcode_open_arm},
    Arm{"stage_gcode_chunk", nullptr, stage_gcode_chunk_arm},
    Arm{"stage_gcode_finish", nullptr, stage_gcode_finish_arm},
    Arm{"stage_gcode_discard", nullptr, stage_gcode_discard_arm},
    Arm{"inspect_gcode_file", nullptr, inspect_gcode_file_arm},
    Arm{"upload_gcode_asset", nullptr, upload_gcode_asset_arm},
    Arm{"cancel_gcode_upload", cancel_gcode_upload_arm, nullptr},
    Arm{"save_print_report", nullptr, save_print_report_arm},
    Arm{"save_label_sheet", nullptr, save_label_sheet_arm},
    Arm{"print_print_report", nullptr, print_print_report_arm},
    // Annotations: synchronous, one after the other, on the keyring lane.
    Arm{"velquist_labels_list", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_list>},
    Arm{"velquist_labels_load", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_load>},
    Arm{"velquist_labels_save", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_save>},
    Arm{"velquist_labels_export", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_export>},
    Arm{"velquist_labels_profile_load", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_profile_load>},
    Arm{"velquist_labels_profile_save", nullptr, nullptr, on_keyring_lane<labels::velquist_labels_profile_save>},
    Arm{"open_ssh_tunnel", nullptr, open_ssh_tunnel_arm},
    Arm{"close_ssh_tunnel", nullptr, close_ssh_tunnel_arm},
    Arm{"download_to_file", nullptr, download_to_file_arm},
    Arm{"save_bytes_to_file", nullptr, save_bytes_to_file_arm},
    Arm{"fetch_storage_bytes", nullptr, fetch_storage_bytes_arm},
};

}  // namespace

bool dispatch(App& app, Invoke& call) {
  const Arm* arm = nullptr;
  // This is a linear search in table order. The first entry with a matching name wins, so names
  // must stay distinct.
  for (const auto& a : kArms) {
    if (a.name == call.command) {
      arm = &a;
      break;
    }
  }
  if (!arm) return false;
  // A main arm's reply is sent before dispatch returns.
  if (arm->main) {
    call.resolver.send(arm->main(app, call));
    return true;
  }
  if (arm->keyring) {
    // The resolver and the command name are copied before the keyring arm is called, because
    // on_keyring_lane moves the whole call into its work and leaves call's members moved-from.
    auto resolver = call.resolver;
    auto command = call.command;
    // The keyring arm itself runs here on the main thread, inside the capture list. Only the work
    // it returns runs on the strand.
    asio::post(keyring_lane(app).strand, [work = arm->keyring(app, call), command = std::move(command),
                                          resolver = std::move(resolver)] {
      // A throw from the work is logged and rejects this command only, so the lane moves on to the
      // next piece of work.
      try {
        resolver.send(work());
      } catch (const std::exception& e) {
        base::log::error("korvane_hub_lib", "command {} failed: {}", command, e.what());
        resolver.reject(e.what());
      }
    });
    return true;
  }
  // The call is moved into the coroutine lambda, which owns it until the reply is sent. The task
  // arm receives it by reference, so it may take the body. app is captured by reference and must
  // outlive the task.
  asio::co_spawn(
      app.runtime().executor(),
      [&app, task = arm->task, call = std::move(call)]() mutable -> asio::awaitable<void> {
        try {
          // The reply is sent from the executor once the task finishes, so dispatch has returned
          // long before.
          Reply reply = co_await task(app, call);
          call.resolver.send(std::move(reply));
        } catch (const std::exception& e) {
          // A broken invariant ends this command only.
          base::log::error("korvane_hub_lib", "command {} failed: {}", call.command, e.what());
          call.resolver.reject(e.what());
        }
      },
      asio::detached);
  return true;
}

}  // namespace korvane::hub
