/*
 * Uploads one G-code file as a coroutine. It hashes the file, registers the digest with the hub
 * and, unless the hub already has it, encrypts the same descriptor on the blocking pool while a
 * PUT streams the container to the returned storage URL. It then finalizes with the data key and
 * salt. The worker and the PUT share a channel, an abandon token and a one-shot outcome; the
 * coroutine closes the channel's receiver before waiting on that outcome. Cancels work per digest
 * through the process-wide marks.
 */
#include "gcode_library/upload.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/log.h"
#include "base/utf8.h"
#include "gcode_header/blocking.h"
#include "gcode_header/open_file.h"
#include "gcode_library/body.h"
#include "gcode_library/cancelled.h"
#include "kvx-format/encoder.h"
#include "net/client.h"
#include "printer_http/client.h"
#include "printer_http/error.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::gcode {

namespace {

namespace asio = boost::asio;
using Progress = std::function<void(const GcodeUploadProgress&)>;

// Bytes of a register answer read at most; it is one small JSON object.
constexpr std::uint64_t kRegisterReplyLimit = 1024 * 1024;
// Bytes of an error answer read at most, from any host.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Sent as both the Origin and the x-app-source header of every API call.
constexpr const char* kProductName = "KorvaneHub";

struct HashedFile {
  // The one descriptor both passes read, so the encryption reads the file that was hashed.
  std::shared_ptr<FileHandle> file;
  std::string digest;
  // Bytes actually read, which may differ from the size seen when the file was opened.
  std::uint64_t size = 0;
};

// Hashes on the calling thread and reports progress about every step bytes, and always once done
// reaches the opened size. Example: a 400 MiB file has a 2 MiB step, so with 1 MiB reads every
// second read reports, and the last read does because done reaches total.
base::Result<HashedFile> gcode_hash_file(const std::string& path, const Progress& progress) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return std::move(opened).take_error();
  const std::uint64_t total = opened->size;
  const std::uint64_t step = progress_step(total);
  auto file = std::make_shared<FileHandle>(std::move(opened->handle));
  kvx::FdSource source(file->get());
  kvx::HashingSource hashing(source);
  std::vector<std::uint8_t> buffer(kHashReadSize);
  std::uint64_t reported = 0;
  for (;;) {
    auto r = hashing.read(buffer);
    if (auto* e = std::get_if<kvx::IoError>(&r))
      return base::err(fmt::format("Cannot read {}: {}", base::utf8_lossy(path), e->text));
    if (std::get<std::size_t>(r) == 0) break;
    const std::uint64_t done = hashing.bytes_read();
    const std::uint64_t since = done > reported ? done - reported : 0;
    if (done >= total || since >= step) {
      reported = done;
      if (progress) progress(GcodeUploadProgress{"", "hashing", done, total});
    }
  }
  return HashedFile{std::move(file), hashing.hex_digest(), hashing.bytes_read()};
}

// The worker's outcome. Written means the whole container went into the channel. Closed means the
// PUT side stopped reading. Failed covers any other error and sets a message. Kind defaults to
// Failed, so an outcome built after an exception is a failure.
struct Encrypted {
  enum class Kind { Written, Closed, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t written = 0;
  std::string digest;  // of the bytes that were encrypted
  std::string message;
};

// `started`: the run's cancel ticket; a cancel of the digest after it stops the next write.
Encrypted gcode_encrypt_file(int fd, const kvx::DataKey& dek, const kvx::Salt& salt, const std::string& digest,
                             std::uint64_t started, std::uint64_t total, const std::shared_ptr<UploadChannel>& channel,
                             const Progress& progress) {
  // The body ends once the encryption has stopped writing, whatever way it stopped.
  struct SenderEnd {
    UploadChannel& c;
    ~SenderEnd() { c.close_sender(); }
  } end{*channel};
  // From the start of the same descriptor, hashed again on the way: what is encrypted is what
  // the digest is compared with.
  kvx::FdSource source(fd);
  kvx::HashingSource hashing(source);
  // The sink writes container bytes into the channel for the PUT body. It is given a cancel
  // predicate for this digest and ticket sequence, and reports upload progress against the
  // expected container size.
  GcodeUploadSink sink(
      channel, total, [digest, started] { return gcode_upload_cancels().cancelled_since(digest, started); },
      [&progress, &digest](std::uint64_t sent, std::uint64_t of) {
        if (progress) progress(GcodeUploadProgress{digest, "uploading", sent, of});
      });
  auto r = kvx::kvx_encode(dek, salt, kUploadSegmentSize, hashing, sink);
  Encrypted out;
  if (r.ok()) {
    out.kind = Encrypted::Kind::Written;
    out.written = *r;
    out.digest = hashing.hex_digest();
    return out;
  }
  std::string text = kvx::kvx_error_display(r.error());
  // A write refused because the receiver closed is not an encryption fault, since the PUT's own
  // result explains it. So the channel is not failed and no message is set.
  if (text.find(kStreamClosedText) != std::string::npos) {
    out.kind = Encrypted::Kind::Closed;
    return out;
  }
  channel->fail(text);
  out.message = fmt::format("Encryption failed: {}", text);
  return out;
}

// The send error as the page sees it: the URL without user name, password, query and fragment
// (a storage URL's query may carry its signature).
std::string transport_text(net::Error error) {
  // The error arrives as a copy, so clearing its query and fragment changes only the text built
  // here.
  error.url.query.reset();
  error.url.fragment.reset();
  return printer_http::error_chain_string(printer_http::send_error(error));
}

net::Request hub_request(std::string method, base::Url url, const UploadContext& ctx) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.options.limits.connect = ctx.settings.connect_timeout;
  r.options.limits.total = ctx.settings.request_deadline;
  if (!ctx.deployment.tls_ca_file.empty()) r.options.ca_file = ctx.deployment.tls_ca_file;
  return r;
}

// Every API call is a JSON POST carrying the bearer token. The storage PUT uses hub_request alone,
// so the token is not sent to the storage host.
net::Request api_request(base::Url url, const std::string& auth_token, const Json& body, const UploadContext& ctx) {
  auto r = hub_request("POST", std::move(url), ctx);
  r.headers = {{"Authorization", "Bearer " + auth_token},
               {"Origin", kProductName},
               {"x-app-source", kProductName},
               {"Content-Type", "application/json"}};
  r.body = base::json::dump(body);
  return r;
}

base::Result<base::Url> api_url(std::string_view api_base, std::string_view api_path, const UploadContext& ctx) {
  auto text = hub_api_url(api_base, api_path, ctx.deployment.hub_host);
  if (!text.ok()) return std::move(text).take_error();
  auto url = base::parse_url(*text);
  if (!url.ok()) return base::err(fmt::format("Invalid API base: {}", url.error()));
  return std::move(*url);
}

asio::awaitable<std::string> hub_http_error(net::Response& response) {
  auto content_type = response.head().header("content-type");
  // The content type is taken from the head first, and the body read is capped at kErrorBodyLimit.
  auto read = response.read_all(kErrorBodyLimit);
  net::Piece body = co_await std::move(read);
  std::string_view text;
  // If the body read fails, the text stays empty and the result is "HTTP {status}: " with nothing
  // after it.
  if (body.kind != net::Piece::Kind::Error)
    text = std::string_view(reinterpret_cast<const char*>(body.data.data()), body.data.size());
  co_return hub_http_error_text(response.head().status, content_type, text);
}

bool success_status(int status) { return status >= 200 && status <= 299; }

template <typename T>
void wipe(T& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

asio::awaitable<base::Result<GcodeUploadResult>> gcode_upload_run(UploadContext ctx, std::string path,
                                                                 std::string api_base, std::string auth_token) {
  // A cancel of this content from now on, while hashing or registering too, stops the run at its
  // first container write; one from before the run was meant for no upload of it.
  const auto cancel_ticket = gcode_upload_cancels().begin();
  auto file_name = gcode_file_name(path);
  if (!file_name.ok()) co_return std::move(file_name).take_error();

  auto hash_job = [path, progress = ctx.progress] { return gcode_hash_file(path, progress); };
  auto hashed = co_await run_file_job(ctx.runtime, std::move(hash_job), "Hashing task failed: {}");
  if (!hashed.ok()) co_return std::move(hashed).take_error();
  const std::string digest = hashed->digest;
  const std::uint64_t plain_size = hashed->size;

  auto ex = ctx.runtime.executor();
  auto client = net::Client::create(ex);
  if (!client.ok()) co_return std::move(client).take_error();

  // ---- register ----
  auto register_url = api_url(api_base, "/api/v1/gcode/register", ctx);
  if (!register_url.ok()) co_return std::move(register_url).take_error();
  auto register_request =
      api_request(std::move(*register_url), auth_token, register_body(*file_name, plain_size, digest), ctx);
  register_request.options.body_limit = kRegisterReplyLimit;
  RegisterReply reply;
  {
    auto send = (*client)->send(std::move(register_request));
    net::SendResult sent = co_await std::move(send);
    if (!sent.ok()) co_return base::err("Register failed: " + transport_text(sent.error));
    net::Response& response = *sent.response;
    // A non-2xx register answer is returned as the error, with its status and decoded body and no
    // prefix.
    if (!success_status(response.head().status)) {
      auto text = hub_http_error(response);
      co_return base::err(co_await std::move(text));
    }
    auto read = response.read_all(kRegisterReplyLimit + 1);
    net::Piece body = co_await std::move(read);
    if (body.kind == net::Piece::Kind::Error)
      co_return base::err("Register reply is not readable: " +
                          printer_http::error_chain_string(printer_http::read_error(*body.error)));
    auto parsed = parse_register_reply(
        std::string_view(reinterpret_cast<const char*>(body.data.data()), body.data.size()));
    if (!parsed.ok()) co_return base::err("Register reply is not readable: " + parsed.error());
    reply = std::move(*parsed);
  }
  // An "exists" status ends the run before any key is drawn: no cipher size, and existed is true.
  // Any other status needs an upload URL.
  if (reply.status == "exists") co_return GcodeUploadResult{digest, plain_size, std::nullopt, true};
  if (!reply.upload_url) co_return base::err("Register reply has no upload URL");
  auto upload_text = check_upload_url(*reply.upload_url);
  if (!upload_text.ok()) co_return std::move(upload_text).take_error();
  auto upload_url = base::parse_url(*upload_text);
  if (!upload_url.ok()) co_return base::err(fmt::format("Invalid upload URL: {}", upload_url.error()));

  // ---- key and salt ----
  // Drawn fresh for every upload: the container's nonces repeat across containers, so a data key
  // must never seal two of them.
  kvx::DataKey dek{};
  kvx::Salt salt{};
  // RAND_bytes returns 1 on success; any other result stops the run before a key is used.
  if (RAND_bytes(dek.data(), static_cast<int>(dek.size())) != 1 ||
      RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    co_return base::err("Encryption failed: the random generator is unavailable");
  // Wipes the coroutine's key and salt on every return from here on, including after finalize has
  // sent them.
  struct Wipe {
    kvx::DataKey& k;
    kvx::Salt& s;
    ~Wipe() {
      wipe(k);
      wipe(s);
    }
  } wipe_keys{dek, salt};
  // The size the container must reach; progress is measured against it and the outcome is checked
  // against it.
  const std::uint64_t expected = expected_container_size(plain_size);

  // ---- encryption and PUT together ----
  auto channel = std::make_shared<UploadChannel>(kBodyChannelCapacity, ctx.settings.cancel_recheck);
  // Set as the PUT's cancel, and fired by the worker when encryption fails.
  base::CancelToken abandon(ex);
  auto encrypted = std::make_shared<base::OneShot<Encrypted>>(ex);
  // The lambda holds its own copies of key, salt and digest. It shares the file handle, so the
  // hashed descriptor stays open for the second pass.
  asio::post(ctx.runtime.blocking_pool(), [file = hashed->file, dek, salt, digest, started = cancel_ticket.sequence(),
                                           expected, channel, progress = ctx.progress, abandon, encrypted]() mutable {
    Encrypted outcome;
    // Every exception becomes a Failed outcome, so the one-shot is always set and the wait below
    // always ends.
    try {
      outcome = gcode_encrypt_file(file->get(), dek, salt, digest, started, expected, channel, progress);
    } catch (const std::exception& e) {
      outcome.message = fmt::format("Encryption task failed: {}", e.what());
    } catch (...) {
      outcome.message = "Encryption task failed: unknown failure";
    }
    // The worker's copies are wiped here; the coroutine's own copies are wiped by wipe_keys.
    wipe(dek);
    wipe(salt);
    channel->close_sender();
    // A failed encryption abandons the PUT at once, also when the storage has stopped reading.
    if (outcome.kind == Encrypted::Kind::Failed) abandon.cancel();
    encrypted->set(std::move(outcome));
  });

  auto put = hub_request("PUT", std::move(*upload_url), ctx);
  put.headers = {{"Content-Type", "application/octet-stream"}};
  // The PUT body reads the channel the worker writes, so the upload streams while encryption runs.
  put.source = std::make_shared<UploadBody>(channel);
  put.options.cancel = abandon;
  // Kept in an optional so the PUT response can be released before finalize.
  std::optional<net::SendResult> put_sent;
  {
    auto send = (*client)->send(std::move(put));
    put_sent = co_await std::move(send);
  }
  // The storage has answered or the PUT is over: an encryption still writing stops at once.
  channel->close_receiver();
  // Waiting only after that close means a worker writing into the channel cannot hold up this
  // wait.
  auto wait = encrypted->wait();
  Encrypted outcome = co_await std::move(wait);

  // Checks go from cause to symptom. A failed encryption has already abandoned the PUT, so its
  // message is reported instead of the PUT's transport error.
  if (outcome.kind == Encrypted::Kind::Failed) co_return base::err(outcome.message);
  if (!put_sent->ok()) co_return base::err("Upload failed: " + transport_text(put_sent->error));
  if (!success_status(put_sent->response->head().status)) {
    auto text = hub_http_error(*put_sent->response);
    co_return base::err(co_await std::move(text));
  }
  // A 2xx answer after the storage stopped reading early still leaves the container incomplete.
  if (outcome.kind == Encrypted::Kind::Closed) co_return base::err("Upload failed: the storage closed the body early");
  if (outcome.written != expected)
    co_return base::err(fmt::format("Ciphertext size mismatch: wrote {}, expected {}", outcome.written, expected));
  // The second pass's digest must equal the registered one; a mismatch means the file changed
  // between hashing and encryption.
  if (outcome.digest != digest)
    co_return base::err(
        "Upload failed: the file changed while it was uploaded; its content no longer matches the registered digest");
  put_sent.reset();

  // ---- finalize ----
  if (ctx.progress) ctx.progress(GcodeUploadProgress{digest, "finalizing", expected, expected});
  auto finalize_url = api_url(api_base, fmt::format("/api/v1/gcode/{}/finalize", digest), ctx);
  if (!finalize_url.ok()) co_return std::move(finalize_url).take_error();
  {
    // The key and salt are still intact here; wipe_keys clears them only when the coroutine
    // returns.
    auto finalize = api_request(std::move(*finalize_url), auth_token, finalize_body(expected, dek, salt), ctx);
    auto send = (*client)->send(std::move(finalize));
    net::SendResult sent = co_await std::move(send);
    if (!sent.ok()) co_return base::err("Finalize failed: " + transport_text(sent.error));
    if (!success_status(sent.response->head().status)) {
      auto text = hub_http_error(*sent.response);
      co_return base::err(co_await std::move(text));
    }
  }
  co_return GcodeUploadResult{digest, plain_size, expected, false};
}

// Builds the context from app state, using the default deployment and settings when the app holds
// none.
asio::awaitable<base::Result<GcodeUploadResult>> upload_gcode_asset(shell::App& app, std::string path,
                                                                   std::string api_base, std::string auth_token) {
  auto deployment = app.try_state<Deployment>();
  auto settings = app.try_state<GcodeUploadSettings>();
  UploadContext ctx{app.runtime(), deployment ? *deployment : Deployment{},
                    settings ? *settings : GcodeUploadSettings{},
                    [&app](const GcodeUploadProgress& p) {
                      try {
                        app.emit(kProgressEvent, to_json(p));
                      } catch (const std::exception& e) {
                        base::log::warn(kLogTarget, "Не удалось отправить прогресс загрузки G-code: {}", e.what());
                      }
                    }};
  auto run = gcode_upload_run(std::move(ctx), std::move(path), std::move(api_base), std::move(auth_token));
  co_return co_await std::move(run);
}

// Logs the digest and marks it in the process-wide marks. A digest with no run in progress still
// gets a mark, which runs started later ignore.
void cancel_gcode_upload(const std::string& sha256) {
  base::log::info(kLogTarget, "Отмена загрузки G-code {}", sha256);
  gcode_upload_cancels().cancel(sha256);
}

}  // namespace korvane::hub::gcode
