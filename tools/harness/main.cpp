// Runs the hub's runtime, dispatcher and managed states without a window. Reads one request per
// line on standard input and writes every reply, event and channel message as one JSON line:
//
//   {"id":1,"cmd":"local_ipv4_addresses","args":{}}
//   {"id":2,"cmd":"printer_upload_chunk","raw":"<base64>","headers":{"Printer-Upload-Id":"u1"}}
//   {"id":3,"cmd":"...","body":[1,2,3]}          (a JSON body that is not an argument object)
//   {"sleep":200}                                  (pause reading, in milliseconds)
//   {"deep_link":["korvanehub://callback?…",…]}    (links a second launch hands over)
//   "page":"http://app.localhost/"                 (on any request: the calling page's URL)
//
//   {"id":1,"reply":[...]}  {"id":2,"raw":"<base64>"}  {"id":3,"error":"..."}
//   {"event":"bambu-state","payload":{...}}  {"channel":7,"message":{...}}
//   {"harness_error":"...","line":"..."}          (a field of the wrong type, or no id to answer)
//
// A call whose line does not read in part (a lone surrogate escape, a number beyond a double,
// text that stops) is answered by its id with an error, as the window answers it.
//
// A deep link goes the way the desktop shell sends a later launch's arguments: the URLs of the
// app's scheme, serialised, become one "deep-link://new-url" event emitted on the main thread,
// which the setup hook's listener turns into sign-in completions. Nothing is answered for it.
//
// At the end of input it waits for outstanding replies, then for --linger-ms, then exits.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_request.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/url.h"
#include "harness/test_plugin.h"
#include "bambu/startup.h"
#include "lib/dispatcher.h"
#include "lib/paths.h"
#include "lib/product_plugins.h"
#include "lib/setup.h"
#include "lib/small_commands.h"
#include "printer_http/credentials.h"
#include "printer_http/state.h"
#include "platform/network.h"
#include "platform/opener.h"
#include "platform/secret_call.h"
#include "shell/runtime/app.h"
#include "shell/runtime/args.h"
#include "shell/runtime/reply_file.h"
#include "velquist_commands/account_key.h"
#include "shell/runtime/host.h"

using namespace korvane;
using shell::Json;

namespace {

// The deep-link scheme of the application's configuration.
constexpr const char* kDeepLinkScheme = "korvanehub";

class Output {
 public:
  void line(const Json& j) { text_line(base::json::dump(j)); }
  void text_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class PrintingSink final : public shell::PageSink {
 public:
  explicit PrintingSink(Output& out) : out_(out) {}
  void deliver_event(const std::string& event, const std::string& payload) override {
    out_.line(base::json::Json{{"event", event}, {"payload", base::json::Json::parse(payload, nullptr, false)}});
  }
  void deliver_channel(std::uint64_t id, const std::string& message) override {
    out_.line(Json{{"channel", id}, {"message", Json::parse(message, nullptr, false)}});
  }

 private:
  Output& out_;
};

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  int outstanding = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++outstanding;
  }
  void done() {
    {
      std::lock_guard lock(mutex);
      --outstanding;
    }
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return outstanding == 0; });
  }
};

// The save dialog without a desktop: answers `folder`/<proposed name>, or cancels when `folder`
// is empty, so a test sees the proposed name in the path it gets back.
class AnsweringDialogs final : public shell::Dialogs {
 public:
  explicit AnsweringDialogs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void open(const std::string&, shell::OpenDialogOptions, OpenDone done) override {
    done(std::vector<std::filesystem::path>{});
  }
  void save(const std::string&, shell::SaveDialogOptions options, SaveDone done) override {
    if (folder_.empty() || !options.default_path) return done(std::optional<std::filesystem::path>{});
    done(std::optional<std::filesystem::path>(folder_ / options.default_path->filename()));
  }

 private:
  std::filesystem::path folder_;
};

constexpr const char* kUsage =
    "usage: korvane-harness [OPTION]...\n"
    "Runs the hub's run time, command dispatcher and managed states without a window: one JSON\n"
    "request per line on standard input, every reply and event as one JSON line on standard output,\n"
    "the log on standard error.\n"
    "\n"
    "  --product-plugins         register the application's plugins (sign-in, VPN, device), as the\n"
    "                            window does (KORVANE_HEADLESS=1 scripts/run passes it)\n"
    "  --test-plugin             register the runner's own test commands (plugin:harness|raw_echo,\n"
    "                            plugin:harness|read_unsigned)\n"
    "  --deployment JSON-FILE    replace the deployment settings the file's object names, to point\n"
    "                            the hub at stand-ins: {\"hub_origin\": \"https://127.0.0.1:8443\",\n"
    "                            \"hub_host\": \"127.0.0.1\", \"tls_ca_file\": \"ca.pem\", ...}\n"
    "  --power-root DIR          read the power supplies from DIR (default /sys/class/power_supply)\n"
    "  --linger-ms N             after the end of input and the last reply, go on writing events\n"
    "                            for N ms before exiting (default 0)\n"
    "  --upload-stall-ms N       a printer upload that sends nothing for N ms fails (default 60000)\n"
    "  --upload-answer-ms N      a printer that does not answer N ms after an upload's last byte\n"
    "                            fails it (default 300000)\n"
    "  --bambu-root DER-FILE     trust this root for Bambu printers instead of the vendor's; may be\n"
    "                            given more than once\n"
    "  --ssdp-bind ADDR          listen for printer announcements on ADDR (default 0.0.0.0)\n"
    "  --ssdp-port N             ... on UDP port N (default 2021)\n"
    "  --save-into DIR           answer every save dialog with DIR/<proposed name>\n"
    "  --save-cancel             cancel every save dialog (without either, a save answers that\n"
    "                            no save panel can be shown)\n"
    "  --labels-token-file FILE  the annotation commands' access token: signed in while FILE\n"
    "                            exists, with its content as the token\n"
    "  --secret-limit-ms N       a Secret Service call that takes longer than N ms fails\n"
    "                            (default 25000)\n"
    "  --help                    print this and exit\n";

// An option's whole number from 0 to `most`, or nothing.
std::optional<int> number_of(const char* text, int most) {
  int value = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end || value < 0 || value > most) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  bool test_plugin = false;
  bool product = false;  // the application's own plugins (device, sign-in, vpn)
  hub::Deployment deployment;
  int linger_ms = 0;
  std::string power_root = "/sys/class/power_supply";
  hub::printer_http::PrinterHttpSettings printer_settings;
  hub::bambu::FleetSettings fleet;
  std::vector<std::vector<std::uint8_t>> bambu_roots;  // outlive every session opened with them
  std::optional<std::filesystem::path> save_into;      // empty: every save dialog is cancelled
  std::string labels_token_file;  // the annotation commands' access token, read at every call
  // A refused option ends the run before anything starts, with the usage on standard error.
  auto refuse_option = [](const std::string& why) {
    std::fprintf(stderr, "korvane-harness: %s\n%s", why.c_str(), kUsage);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--test-plugin") {
      test_plugin = true;
      continue;
    }
    if (a == "--product-plugins") {
      product = true;
      continue;
    }
    if (a == "--save-cancel") {
      save_into = std::filesystem::path();
      continue;
    }
    static const std::vector<std::string> texts{"--deployment", "--power-root", "--bambu-root", "--ssdp-bind",
                                                "--save-into", "--labels-token-file"};
    static const std::vector<std::string> numbers{"--linger-ms", "--upload-stall-ms", "--upload-answer-ms",
                                                  "--ssdp-port", "--secret-limit-ms"};
    const bool is_number = std::find(numbers.begin(), numbers.end(), a) != numbers.end();
    if (!is_number && std::find(texts.begin(), texts.end(), a) == texts.end())
      return refuse_option("unknown option " + a);
    if (i + 1 >= argc) return refuse_option(a + " needs a value");
    const char* value = argv[++i];
    const int most = a == "--ssdp-port" ? 65535 : INT32_MAX;
    int n = 0;
    if (is_number) {
      auto parsed = number_of(value, most);
      if (!parsed)
        return refuse_option(a + " needs a whole number from 0 to " + std::to_string(most) + ", not '" + value + "'");
      n = *parsed;
    }
    if (a == "--deployment") {
      std::ifstream in(value, std::ios::binary);
      if (!in) return refuse_option(std::string("cannot read the deployment file ") + value);
      auto overrides = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
      auto d = hub::deployment_with(deployment, overrides);
      if (!d.ok()) {
        std::fprintf(stderr, "%s\n", d.error().c_str());
        return 2;
      }
      deployment = std::move(*d);
    } else if (a == "--bambu-root") {
      std::ifstream in(value, std::ios::binary);
      if (!in) return refuse_option(std::string("cannot read the root certificate ") + value);
      bambu_roots.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (a == "--power-root") power_root = value;
    else if (a == "--ssdp-bind") fleet.discovery.bind_address = value;
    else if (a == "--save-into") save_into = std::filesystem::absolute(value);
    else if (a == "--labels-token-file") labels_token_file = value;
    else if (a == "--linger-ms") linger_ms = n;
    else if (a == "--upload-stall-ms") printer_settings.stall_timeout = std::chrono::milliseconds(n);
    else if (a == "--upload-answer-ms") printer_settings.answer_timeout = std::chrono::milliseconds(n);
    else if (a == "--ssdp-port") fleet.discovery.port = static_cast<std::uint16_t>(n);
    else if (a == "--secret-limit-ms") platform::set_secret_call_limit(std::chrono::milliseconds(n));
  }

  base::log::Config log_config;
  log_config.to_stdout = false;  // standard output carries the protocol
  log_config.to_stderr = true;
  base::log::init(log_config);

  Output out;
  base::Runtime runtime;
  shell::QueueMainThread main_thread;
  shell::App app(runtime, main_thread);
  auto sink = std::make_shared<PrintingSink>(out);
  app.set_page_sink(sink);
  app.set_invoke_handler(hub::dispatch);
  auto services = std::make_shared<hub::HostServices>();
  services->opener = platform::make_system_opener();
  services->network = platform::make_system_network_interfaces();
  services->power_supply_root = power_root;
  app.manage(services);
  app.manage(std::make_shared<hub::printer_http::PrinterHttpSettings>(printer_settings));
  // Test roots stand in for the vendor's.
  if (!bambu_roots.empty()) {
    fleet.driver.roots.clear();
    for (const auto& der : bambu_roots) fleet.driver.roots.emplace_back(der);
  }
  app.manage(std::make_shared<hub::bambu::FleetSettings>(fleet));
  app.manage(std::make_shared<hub::Deployment>(deployment));
  if (save_into) app.manage<shell::Dialogs>(std::make_shared<AnsweringDialogs>(*save_into));
  // The sign-in token store as the annotation commands read it: signed in while the file exists.
  if (!labels_token_file.empty()) {
    auto tokens = std::make_shared<hub::labels::SignInTokens>();
    tokens->is_logged_out = [file = labels_token_file] { return !std::filesystem::exists(file); };
    tokens->get_access_token = [file = labels_token_file]() -> std::optional<std::string> {
      std::ifstream in(file, std::ios::binary);
      if (!in) return std::nullopt;
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    app.manage(tokens);
  }
  if (product)
    for (auto& p : hub::product_plugins(deployment)) app.register_plugin(p);
  if (test_plugin) app.register_plugin(std::make_shared<harness::TestPlugin>());
  if (auto st = app.setup_plugins(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 101;
  }
  // The product's setup hook, without a window.
  if (auto st = hub::app_setup(app, shell::Host{}); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 101;
  }

  Pending pending;
  // Requests can be megabytes long (raw bodies); the synced stream would read them a byte at a time.
  std::ios::sync_with_stdio(false);
  std::thread reader([&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.empty()) continue;
      auto read = base::json::read_request(text);
      const bool whole = !read.value.is_discarded();
      // Text that stops being JSON part way may still have named its call.
      Json& req = whole ? read.value : read.read_before_error;
      // The id a call that cannot run is answered with; without one only an error line is left.
      std::optional<Json> answer_to;
      if (req.is_object() && req.contains("id") && !base::json::unreadable_within(read, "/id")) answer_to = req["id"];
      // As the window answers a call that cannot run.
      auto refuse = [&](const std::string& why) {
        if (answer_to)
          out.line(Json{{"id", *answer_to}, {"error", why}});
        else
          out.line(Json{{"harness_error", why}, {"line", text}});
      };
      if (!whole || !req.is_object()) {
        if (whole || !answer_to)
          out.line(Json{{"harness_error", "request is not a JSON object"}, {"line", text}});
        else
          out.line(Json{{"id", *answer_to}, {"error", "request does not read: " + read.error}});
        continue;
      }
      if (read.too_deep) {
        out.line(Json{{"id", req.value("id", Json())}, {"error", base::json::nesting_refusal()}});
        continue;
      }
      if (!read.unreadable.empty()) {
        const auto cmd = req.find("cmd");
        const bool json_body = req.contains("body") && !req.contains("raw");
        auto refusal = shell::unreadable_refusal(text, read, cmd != req.end() && cmd->is_string() ? cmd->get<std::string>() : "",
                                                 json_body ? "/body" : "/args");
        refuse(*refusal);
        continue;
      }
      // A field of the wrong type answers an error line; the runner reads on.
      try {
        if (req.contains("sleep")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(req["sleep"].get<int>()));
          continue;
        }
        if (req.contains("deep_link")) {
          const Json& links = req["deep_link"];
          if (!links.is_array()) {
            out.line(Json{{"harness_error", "deep_link is not an array"}, {"line", text}});
            continue;
          }
          // As the shell filters a launch's arguments: other schemes and non-URLs are dropped.
          std::vector<std::string> urls;
          for (const auto& link : links) {
            if (!link.is_string()) continue;
            auto url = base::parse_url(link.get<std::string>());
            if (url.ok() && url->scheme == kDeepLinkScheme) urls.push_back(url->href());
          }
          if (!urls.empty())
            main_thread.post([&app, urls = std::move(urls)] { app.emit("deep-link://new-url", Json(urls)); });
          continue;
        }
        if (auto refusal = shell::command_refusal(req)) {
          refuse(*refusal);
          continue;
        }
        Json id = req.value("id", Json());
        shell::Invoke call;
        call.command = req["cmd"].get<std::string>();
        if (req.contains("raw")) {
          auto bytes = base::base64_decode(req["raw"].get<std::string>());
          if (!bytes.ok()) {
            out.line(Json{{"id", id}, {"harness_error", bytes.error()}});
            continue;
          }
          call.body = shell::Bytes(bytes->begin(), bytes->end());
        } else if (req.contains("body")) {
          call.body = std::move(req["body"]);
          call.repeated_keys = base::json::pointers_below(read.repeated_keys, "/body");
        } else {
          call.body = req.contains("args") ? std::move(req["args"]) : Json::object();
          call.repeated_keys = base::json::pointers_below(read.repeated_keys, "/args");
        }
        if (req.contains("headers")) {
          if (!req["headers"].is_object()) {
            out.line(Json{{"harness_error", "request field of the wrong type: headers is not an object"}, {"line", text}});
            continue;
          }
          for (auto& [k, v] : req["headers"].items()) call.headers.set(k, v.get<std::string>());
        }
        if (req.contains("window")) call.window = req["window"].get<std::string>();
        if (req.contains("page")) call.origin_url = req["page"].get<std::string>();
        pending.add();
        call.resolver = shell::Resolver([&out, &pending, id](shell::Reply r) {
          switch (r.kind) {
            case shell::Reply::Kind::Json:
              out.line(Json{{"id", id}, {"reply", r.json}});
              break;
            case shell::Reply::Kind::JsonText: {
              // The command's own text, its tokens byte for byte; a line break in valid JSON text
              // can only be whitespace between tokens, and the output is one line per reply.
              std::string text = r.text;
              std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
              out.text_line(R"({"id":)" + base::json::dump(id) + R"(,"reply":)" + text + "}");
              break;
            }
            case shell::Reply::Kind::Raw: {
              // The bytes wherever the reply keeps them (in memory or in its sealed file).
              auto bytes = shell::raw_bytes(r);
              if (bytes.ok())
                out.line(Json{{"id", id}, {"raw", base::base64_encode(std::string(bytes->begin(), bytes->end()))}});
              else
                out.line(Json{{"id", id}, {"harness_error", bytes.error()}});
              break;
            }
            case shell::Reply::Kind::Failure: out.line(Json{{"id", id}, {"error", r.message}}); break;
          }
          pending.done();
        });
        app.post_invoke(std::move(call));
      } catch (const Json::exception& e) {
        out.line(Json{{"harness_error", std::string("request field of the wrong type: ") + e.what()}, {"line", text}});
      }
    }
    pending.wait_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    main_thread.quit();
  });
  main_thread.run();
  reader.join();
  hub::on_run_event(app, hub::RunEvent::Exit);
  runtime.shutdown();
  return 0;
}
