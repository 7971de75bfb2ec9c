// The updater: check reads the update manifest from the configured endpoints, download fetches
// the package for this platform and keeps it only when its minisign signature verifies against
// the configured key, install puts the verified package in place of the installed program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "net/client.h"
#include "shell/plugins/command_table.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/semver.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::shell::plugins {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Result;

constexpr std::string_view kTarget = "korvane_shell::plugins::updater";

// Shared through the resource table under the rid that check returns; download fills verified and
// install empties it, both under mutex, so commands for the same rid never touch it unlocked.
struct Update {
  SemVer version;
  base::Url url;
  std::string signature;  // the text of the minisign signature file
  std::mutex mutex;
  std::optional<std::string> verified;  // downloaded bytes whose signature verified
};

// head is kept even for a non-200 answer, whose body stays empty.
struct Download {
  net::Head head;
  std::string body;
};

// Observers of a download; named objects, so no temporary sits inside a co_await.
struct Progress {
  std::function<void(const net::Head&)> on_head;
  std::function<void(std::size_t)> on_piece;
};

// GET with our own redirect loop; the update server and its mirrors speak http(s) only.
asio::awaitable<Result<Download>> get(net::Client& client, const base::Url& first, unsigned max_redirections,
                                      const HttpClientSettings& http, const Progress& progress) {
  // The client follows redirects up to max_redirections hops; each hop is checked, so a location
  // with any scheme other than http or https ends the request with an error.
  net::Request req;
  req.url = first;
  // What a browser's fetch sends when nothing else is named.
  req.headers.emplace_back("Accept", "*/*");
  req.options.redirects.follow = true;
  req.options.redirects.max_hops = max_redirections;
  req.options.redirects.check = [](const net::Hop& hop) -> base::Status {
    if (hop.to.scheme != "http" && hop.to.scheme != "https")
      return base::err(fmt::format("invalid redirect location {}", hop.location));
    return {};
  };
  req.options.ca_file = http.ca_file;
  // At least 1, so a zero buffer_limit in the settings does not become a zero limit.
  req.options.unread_limit = std::max<std::size_t>(http.buffer_limit, 1);
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return base::err(std::move(sent.error.message));
  auto& response = *sent.response;
  Download d{response.head(), {}};
  // Any status other than 200 returns at once with an empty body and without calling the
  // observers, so callers decide what 204, 404 and the rest mean.
  if (d.head.status != 200) co_return d;
  if (progress.on_head) progress.on_head(d.head);
  // Reads the body piece by piece, reporting each piece's size before appending it; an error piece
  // discards everything read so far.
  for (;;) {
    auto piece = co_await response.next();
    if (piece.kind == net::Piece::Kind::Error) co_return base::err(std::move(piece.error->message));
    if (piece.kind == net::Piece::Kind::End) break;
    if (progress.on_piece) progress.on_piece(piece.data.size());
    d.body.append(piece.data.begin(), piece.data.end());
  }
  co_return d;
}

// Fails when the key is missing or holds a non-string, with a message naming the key.
Result<std::string> string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return base::err(fmt::format("`{}` is missing or not a string", key));
  return it->get<std::string>();
}

// Yields null instead of failing, for manifest fields the reply may lack.
Json optional_string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? *it : Json(nullptr);
}

// Writes a new executable beside `target` and moves it over the target, so the old program stays
// whole until the new one is complete.
base::Status replace_executable(const fs::path& target, const std::string& bytes) {
  auto folder = target.parent_path();
  // The temporary is a hidden file in the target's own folder, so the final rename stays on one
  // file system and replaces the target in one step; mkstemp fills in the six X's.
  std::string tmp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::err(fmt::format("cannot write the update beside {}: {}", target.string(), std::strerror(errno)));
  // Saves errno before close and unlink can change it, then removes the partial temporary so a
  // failed install leaves no file behind.
  auto fail = [&](const char* step) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::err(fmt::format("cannot install the update ({}): {}", step, std::strerror(e)));
  };
  std::size_t off = 0;
  // write may store fewer bytes than asked; the loop continues from off, and an interrupted call
  // is retried.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return fail("chmod");
  // Flushes the contents before the rename, so the target name is never given to a file whose
  // contents were not yet flushed.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::err(fmt::format("cannot install the update (close): {}", std::strerror(e)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::err(fmt::format("cannot install the update (rename): {}", std::strerror(e)));
  }
  // Syncs the folder so the rename itself is durable; a failure here is ignored because the new
  // file is already in place. An empty folder means the target was a bare name in the working
  // directory.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

class UpdaterPlugin final : public TablePlugin {
 public:
  UpdaterPlugin(UpdaterSettings settings, std::string current, std::shared_ptr<ResourceTable> resources)
      : TablePlugin("updater"), settings_(std::move(settings)), current_(std::move(current)), resources_(std::move(resources)) {
    // Each command runs as an asynchronous task; download and download_and_install share one path
    // that differs only in whether install follows.
    on_task("check", [this](App&, Invoke& call) { return check(call); });
    on_task("download", [this](App& app, Invoke& call) { return download_command(app, call, false); });
    on_task("download_and_install", [this](App& app, Invoke& call) { return download_command(app, call, true); });
    on_task("install", [this](App& app, Invoke& call) { return install_command(app, call); });
  }

  base::Status setup(App& app) override {
    // client_ stays null until this runs, so the commands need setup to have succeeded first.
    auto client = net::Client::create(app.runtime().executor());
    if (!client.ok()) return std::move(client).take_error();
    client_ = std::move(*client);
    return {};
  }

 private:
  // Tries the endpoints in order; an unusable address, a failed request, a status other than 200
  // or 204, or a bad manifest moves on to the next one, and only the last such error is reported.
  // A 204, or a manifest version not above the current one, replies null: with current 1.0.245, an
  // offered 1.0.245-rc.1 compares less and yields null.
  asio::awaitable<Reply> check(const Invoke&) {
    auto current = SemVer::parse(current_);
    if (!current.ok()) co_return Reply::failure(current.error());
    // A key the updater cannot use is reported here, when the page asks.
    auto key = decode_minisign_key(settings_.pubkey);
    if (!key.ok()) co_return Reply::failure(fmt::format("the update signature key cannot be used: {}", key.error()));
    if (settings_.endpoints.empty()) co_return Reply::failure("no update endpoint is configured");

    std::string last_error;
    for (const auto& endpoint : settings_.endpoints) {
      auto url = base::parse_url(endpoint);
      if (!url.ok() || (url->scheme != "http" && url->scheme != "https")) {
        last_error = fmt::format("{} is not an http(s) address", endpoint);
        continue;
      }
      Progress none;
      auto got = co_await get(*client_, *url, settings_.max_redirections, settings_.http, none);
      if (!got.ok()) {
        last_error = got.error();
        continue;
      }
      if (got->head.status == 204) {
        base::log::info(kTarget, "no update available");
        co_return Reply::ok(nullptr);
      }
      if (got->head.status != 200) {
        last_error = fmt::format("the update server answered {}", got->head.status);
        continue;
      }
      auto manifest = read_manifest(got->body);
      if (!manifest.ok()) {
        last_error = manifest.error();
        continue;
      }
      auto& [update, raw] = *manifest;
      if (compare(update->version, *current) != std::strong_ordering::greater) {
        base::log::info(kTarget, "no update available (the server offers {})", update->version.text());
        co_return Reply::ok(nullptr);
      }
      base::log::info(kTarget, "update {} is available", update->version.text());
      // rid is then set to the id the resource table assigns to the Update, which the later
      // commands pass back.
      Json reply{{"rid", 0},
                 {"currentVersion", current_},
                 {"version", update->version.text()},
                 {"date", optional_string_member(raw, "pub_date")},
                 {"body", optional_string_member(raw, "notes")},
                 {"rawJson", raw}};
      reply["rid"] = resources_->add(update);
      co_return Reply::ok(std::move(reply));
    }
    co_return Reply::failure(fmt::format("no usable update manifest: {}", last_error));
  }

  // Checks in order: a strict JSON object, a semantic version, a platforms entry for
  // settings_.target, an http(s) url and a signature string; the first missing piece decides the
  // message. The signature text is stored as given and decoded only when a download is verified.
  Result<std::pair<std::shared_ptr<Update>, Json>> read_manifest(const std::string& body) {
    auto bad = [](std::string_view why) { return base::err(fmt::format("the update manifest is not valid: {}", why)); };
    auto raw = base::json::parse_strict(body);
    if (!raw.ok()) return bad(raw.error());
    if (!raw->is_object()) return bad("not an object");
    auto version_text = string_member(*raw, "version");
    if (!version_text.ok()) return bad(version_text.error());
    auto version = SemVer::parse(*version_text);
    if (!version.ok()) return bad(version.error());
    auto platforms = raw->find("platforms");
    if (platforms == raw->end() || !platforms->is_object()) return bad("`platforms` is missing");
    auto entry = platforms->find(settings_.target);
    if (entry == platforms->end() || !entry->is_object()) return bad(fmt::format("no package for {}", settings_.target));
    auto url_text = string_member(*entry, "url");
    if (!url_text.ok()) return bad(url_text.error());
    auto url = base::parse_url(*url_text);
    if (!url.ok() || (url->scheme != "http" && url->scheme != "https"))
      return bad(fmt::format("the package address {} is not http(s)", *url_text));
    auto signature = string_member(*entry, "signature");
    if (!signature.ok()) return bad(fmt::format("no signature for {}", settings_.target));
    auto update = std::make_shared<Update>();
    update->version = *version;
    update->url = *url;
    update->signature = *signature;
    return std::pair{update, std::move(*raw)};
  }

  // Looks up the Update by the call's rid; a missing rid argument, or an id for which the table
  // returns no Update, fails.
  Result<std::shared_ptr<Update>> find(const Invoke& call) {
    auto rid = Args(call).u64("rid");
    if (!rid.ok()) return std::move(rid).take_error();
    auto u = resources_->get<Update>(*rid);
    if (!u) return base::err(fmt::format("resource id {} is invalid", *rid));
    return u;
  }

  asio::awaitable<Reply> download_command(App& app, const Invoke& call, bool then_install) {
    auto update = find(call);
    if (!update.ok()) co_return Reply::failure(update.error());
    // The page names the channel for progress events in the onEvent argument.
    auto channel_id = Args(call).channel_id("onEvent");
    if (!channel_id.ok()) co_return Reply::failure(channel_id.error());
    Channel channel = app.channel(*channel_id);
    auto st = co_await download(**update, channel);
    if (!st.ok()) co_return Reply::failure(st.error());
    if (then_install) {
      auto installed = co_await install(app, **update);
      if (!installed.ok()) co_return Reply::failure(installed.error());
    }
    co_return Reply::ok(nullptr);
  }

  // Sends Started when the headers arrive and Progress for each piece before verification, but
  // Finished only after the signature verifies; a failure anywhere leaves verified as it was.
  asio::awaitable<base::Status> download(Update& update, const Channel& channel) {
    auto key = decode_minisign_key(settings_.pubkey);
    if (!key.ok()) co_return base::err(fmt::format("the update signature key cannot be used: {}", key.error()));
    Progress progress;
    progress.on_head = [&channel](const net::Head& head) {
      Json length = nullptr;
      // contentLength stays null unless the header is non-empty and parses to its end as a decimal
      // number: "200010" gives 200010, while "12a" gives null.
      if (auto cl = head.header("Content-Length")) {
        char* end = nullptr;
        auto n = std::strtoull(cl->c_str(), &end, 10);
        if (end && *end == '\0' && !cl->empty()) length = n;
      }
      channel.send(Json{{"event", "Started"}, {"data", {{"contentLength", length}}}});
    };
    progress.on_piece = [&channel](std::size_t n) {
      channel.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    auto got = co_await get(*client_, update.url, settings_.max_redirections, settings_.http, progress);
    if (!got.ok()) co_return base::err(fmt::format("the update could not be downloaded: {}", got.error()));
    if (got->head.status != 200)
      co_return base::err(fmt::format("the update could not be downloaded: the server answered {}", got->head.status));
    // Nothing downloaded is kept unless the signature verifies.
    auto sig = base::base64_decode(update.signature);
    if (!sig.ok()) co_return base::err("the update signature is not valid base64 text");
    // The check runs on the full body held in memory; only after it passes is the body stored for
    // install.
    if (auto v = minisign_verify(*key, *sig, got->body); !v.ok()) {
      base::log::warn(kTarget, "refused update {}: {}", update.version.text(), v.error());
      co_return base::err(fmt::format("the update signature does not verify: {}", v.error()));
    }
    {
      std::lock_guard lock(update.mutex);
      // A later successful download replaces the earlier bytes.
      update.verified = std::move(got->body);
    }
    channel.send(Json{{"event", "Finished"}});
    co_return base::Status{};
  }

  asio::awaitable<Reply> install_command(App& app, const Invoke& call) {
    auto update = find(call);
    if (!update.ok()) co_return Reply::failure(update.error());
    auto st = co_await install(app, **update);
    co_return to_reply(std::move(st));
  }

  asio::awaitable<base::Status> install(App& app, Update& update) {
    std::string bytes;
    {
      std::lock_guard lock(update.mutex);
      // The bytes are taken out and verified is reset under the lock, so each verified download
      // can be installed at most once; a second install, or one after a failed write, needs
      // another download.
      if (!update.verified) co_return base::err("the update has not been downloaded");
      bytes = std::move(*update.verified);
      update.verified.reset();
    }
    if (settings_.install_path.empty()) co_return base::err("the installed program's location is not known");
    // The file work runs through spawn_blocking, so the blocking writes and syncs happen off the
    // asynchronous executor.
    auto write = [target = settings_.install_path, bytes = std::move(bytes)] { return replace_executable(target, bytes); };
    auto st = co_await app.runtime().spawn_blocking(std::move(write));
    if (st.ok()) base::log::info(kTarget, "update {} installed", update.version.text());
    co_return st;
  }

  UpdaterSettings settings_;
  std::string current_;
  std::shared_ptr<ResourceTable> resources_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace

// endpoints may be absent, leaving an empty list, but when present must be a list of strings;
// pubkey and windows.installMode are read only when they have the expected type and otherwise keep
// their defaults.
base::Result<UpdaterSettings> UpdaterSettings::from_json(const Json& value) {
  UpdaterSettings s;
  if (!value.is_object()) return base::err("the updater settings are not an object");
  if (auto it = value.find("endpoints"); it != value.end()) {
    if (!it->is_array()) return base::err("`endpoints` is not a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return base::err("an endpoint is not a string");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = value.find("pubkey"); it != value.end() && it->is_string()) s.pubkey = it->get<std::string>();
  if (auto it = value.find("windows"); it != value.end() && it->is_object())
    if (auto m = it->find("installMode"); m != it->end() && m->is_string()) s.install_mode = m->get<std::string>();
  return s;
}

// Prefers an absolute APPIMAGE path, else the target of /proc/self/exe; when both fail it returns
// an empty path, which install reports as an unknown location.
fs::path default_install_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && fs::path(appimage).is_absolute()) return appimage;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::shared_ptr<Plugin> make_updater_plugin(UpdaterSettings settings, std::string current_version,
                                            std::shared_ptr<ResourceTable> resources) {
  return std::make_shared<UpdaterPlugin>(std::move(settings), std::move(current_version), std::move(resources));
}

}  // namespace korvane::shell::plugins
