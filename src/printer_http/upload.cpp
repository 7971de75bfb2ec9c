/*
 * Implements the four upload commands over the upload registry of PrinterHttp. Open validates the
 * target and the form, registers the id, waits for a per-host permit, builds a multipart POST
 * whose file part is fed from a ChunkQueue, stores an UploadShared in the registry and spawns
 * upload_task. Chunk looks the id up and pushes bytes through the stored sender. Finish empties
 * that sender so the body can end, then waits for the task's outcome and removes the entry. Open
 * must succeed before any chunk, and finish follows the last chunk. Cancel only goes through the
 * registry, whose token ends the waits here.
 */
#include "printer_http/upload.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "lib/endpoint.h"
#include "lib/raw_body.h"
#include "printer_http/http_text.h"
#include "printer_http/race.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

namespace {

using shell::Json;

// The position of each key is its index in read_member's switch and its place in the array form,
// so the two must stay in the same order.
constexpr const char* kKeys[] = {"id", "url", "fields", "fileName", "size", "authToken", "apiKey"};

// Fields keep their order and any duplicate names, and every name and value must be a string.
base::Result<HeaderPairs> read_fields(const Json& v) {
  if (!v.is_array()) return base::err(base::json::type_mismatch(v, "a sequence of [name, value] pairs"));
  HeaderPairs fields;
  for (const auto& pair : v) {
    if (!pair.is_array()) return base::err(base::json::type_mismatch(pair, "a [name, value] pair"));
    // A pair such as ["a"] fails with "invalid length 1".
    if (pair.size() != 2) return base::err(fmt::format("invalid length {}, expected a [name, value] pair", pair.size()));
    for (const auto& part : pair)
      if (!part.is_string()) return base::err(base::json::type_mismatch(part, "a string"));
    fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return fields;
}

// Reads the value of one key (index into kKeys) into the record.
base::Status read_member(UploadMeta& meta, std::size_t index, const Json& v) {
  // Both helpers read the same value v and leave the record untouched when reading fails.
  auto take_string = [&](std::string& into) -> base::Status {
    auto s = base::json::read_string(v);
    if (!s.ok()) return std::move(s).take_error();
    into = std::move(*s);
    return {};
  };
  auto take_optional = [&](std::optional<std::string>& into) -> base::Status {
    auto s = base::json::read_optional_string(v);
    if (!s.ok()) return std::move(s).take_error();
    into = std::move(*s);
    return {};
  };
  // An index outside 0..6 reads nothing and reports success.
  switch (index) {
    case 0: return take_string(meta.id);
    case 1: return take_string(meta.url);
    case 2: {
      auto f = read_fields(v);
      if (!f.ok()) return std::move(f).take_error();
      meta.fields = std::move(*f);
      return {};
    }
    case 3: return take_string(meta.file_name);
    case 4: {
      auto n = base::json::read_u64(v);
      if (!n.ok()) return std::move(n).take_error();
      meta.size = *n;
      return {};
    }
    case 5: return take_optional(meta.auth_token);
    case 6: return take_optional(meta.api_key);
  }
  return {};
}

}  // namespace

// The array form needs all seven values, including fields, authToken and apiKey. The object form
// ignores unknown keys and can leave those three out.
base::Result<UploadMeta> read_upload_meta(const Json& value, const std::vector<std::string>& repeated) {
  UploadMeta meta;
  if (value.is_array()) {
    // The size check comes first, so value[i] below is always in range.
    if (value.size() != 7)
      return base::err(fmt::format("invalid length {}, expected struct UploadMeta with 7 elements", value.size()));
    for (std::size_t i = 0; i < 7; ++i)
      if (auto st = read_member(meta, i, value[i]); !st.ok()) return std::move(st).take_error();
    return meta;
  }
  if (!value.is_object()) return base::err(base::json::type_mismatch(value, "struct UploadMeta"));
  // A duplicate name that is not one of the record's keys is ignored.
  for (const auto& name : repeated)
    if (std::find(std::begin(kKeys), std::end(kKeys), name) != std::end(kKeys))
      return base::err(fmt::format("duplicate field `{}`", name));
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) {
      // Absent optional keys keep their defaults: no form fields and no auth token or API key.
      if (i == 2 || i == 5 || i == 6) continue;  // optional
      return base::err(fmt::format("missing field `{}`", kKeys[i]));
    }
    if (auto st = read_member(meta, i, *it); !st.ok()) return std::move(st).take_error();
  }
  return meta;
}

asio::awaitable<base::Status> printer_upload_open(std::shared_ptr<PrinterHttp> http, UploadMeta meta,
                                                  ProgressSink progress_sink) {
  // The URL must pass check_printer_endpoint against the hub host, and its parsed result becomes
  // the request URL.
  auto url = check_printer_endpoint(meta.url, http->deployment().hub_host);
  if (!url.ok()) co_return std::move(url).take_error();
  UploadForm form{meta.fields, meta.file_name, meta.size};
  // Nothing is registered or sent for a form that cannot be written.
  if (auto st = check_form_names(form); !st.ok()) co_return st;

  // The id is registered before waiting for a permit, so a cancel that arrives during that wait
  // already reaches this token.
  auto guard = http->uploads.register_id(meta.id, http->now());
  if (!guard.ok()) co_return std::move(guard).take_error();
  const base::CancelToken token = guard->token();

  // An empty optional from the race means the token was cancelled first. Otherwise it holds the
  // permit result, which may itself be an error.
  auto acquire = http->host_permits.acquire(*url);
  auto raced = until_cancelled(token, std::move(acquire));
  auto permit = co_await std::move(raced);
  if (!permit) co_return base::err("Request aborted");
  if (!permit->ok()) co_return std::move(*permit).take_error();

  auto queue = ChunkQueue::create(http->executor());
  ChunkSender sender(queue);
  auto cell = std::make_shared<OutcomeCell>(http->executor());
  // An empty progress_sink makes every report a no-op.
  auto sink = [progress_sink = std::move(progress_sink)](std::uint64_t sent, std::uint64_t total) {
    if (progress_sink) progress_sink(Json{{"sent", sent}, {"total", total}});
  };
  // The declared size is the progress total that MultipartBody and the watchdog measure against.
  auto progress = std::make_shared<UploadProgress>(std::move(sink), meta.size, *http->settings().clock,
                                                   http->settings().progress_interval);

  // The request: POST of the form, the file part fed from the queue.
  auto layout = multipart_layout(form, random_boundary());
  Request request;
  request.method = "POST";
  request.url = *url;
  request.follow_redirects = false;
  request.headers.emplace_back("content-type", "multipart/form-data; boundary=" + layout.boundary);
  // A bad header value does not fail open. It is stored as a fault and reported by the task as the
  // upload's failure. Only the first fault is kept, and the auth token is checked before the API
  // key.
  std::optional<std::string> fault;
  if (meta.auth_token) {
    auto value = "Bearer " + *meta.auth_token;
    if (is_header_value(value)) request.headers.emplace_back("authorization", std::move(value));
    else fault = "invalid value for header authorization";
  }
  if (meta.api_key) {
    if (is_header_value(*meta.api_key)) request.headers.emplace_back("x-api-key", *meta.api_key);
    else if (!fault) fault = "invalid value for header x-api-key";
  }
  // The body length is fixed in advance from the declared size, so the file must supply exactly
  // meta.size bytes.
  request.source = std::make_shared<MultipartBody>(std::move(layout.head), std::move(layout.tail), queue, progress);
  request.source_length = layout.content_length;

  // The sender lives only in the shared entry, where chunk copies it and finish clears it, while
  // the queue goes to the task.
  auto shared = std::make_shared<UploadShared>(cell, std::move(sender));
  if (auto kept = http->uploads.keep(std::move(*guard), std::move(shared), http->now()); !kept.ok()) co_return kept;

  // The moved permit is held by the task for the whole transfer.
  UploadTaskParts parts{http->client,
                        std::move(request),
                        std::move(fault),
                        token,
                        std::move(progress),
                        std::move(queue),
                        http->settings().stall_timeout,
                        http->settings().answer_timeout,
                        std::move(**permit),
                        OutcomeWriter(std::move(cell))};
  auto task = upload_task(std::move(parts));
  // Open returns as soon as the task is spawned. The upload's result reaches the front end through
  // chunk or finish. This handler only logs a task that throws a std::exception.
  asio::co_spawn(asio::make_strand(http->executor()), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::log::error("korvane_hub_lib::printer_http", "upload task failed: {}", ex.what());
    }
  });
  co_return base::Status{};
}

namespace {

// Success seen by a chunk means the printer answered while the file was still being sent. Pending
// is reported as an unexpected end of the task.
base::Status outcome_answer(const UploadOutcome& outcome, bool from_chunk) {
  switch (outcome.kind) {
    case UploadOutcome::Kind::Success:
      if (from_chunk) return base::err("Upload failed: the printer answered before the whole file arrived");
      return {};
    case UploadOutcome::Kind::Failure: return base::err(outcome.message);
    case UploadOutcome::Kind::Pending: break;
  }
  return base::err("Upload failed: the upload task ended unexpectedly");
}

}  // namespace

asio::awaitable<base::Status> printer_upload_chunk(std::shared_ptr<PrinterHttp> http, shell::Body body,
                                                   shell::Headers headers) {
  Bytes bytes;
  // A body that is already raw bytes is taken directly, and any other kind goes through
  // read_raw_body.
  if (auto* raw = std::get_if<Bytes>(&body)) {
    bytes = std::move(*raw);
  } else {
    auto read = read_raw_body(body);
    if (!read.ok()) co_return std::move(read).take_error();
    bytes = std::move(*read);
  }
  auto id = headers.get("Printer-Upload-Id");
  // The id must be present and made only of visible ASCII.
  if (!id || !is_visible_ascii(*id)) co_return base::err("printer_upload_chunk needs the Printer-Upload-Id header");

  auto found = http->uploads.lookup(*id, http->now());
  if (!found) co_return base::err("Request aborted");
  std::shared_ptr<UploadShared> shared = std::move(found->kept);
  std::optional<ChunkSender> sender;
  {
    std::lock_guard lock(shared->sender_mutex);
    sender = shared->sender;
  }
  // This happens when finish has already run for this id.
  if (!sender) co_return base::err("Upload failed: the file was already handed over");
  // The send waits while the queue's single slot is full. It yields false once the receiver is
  // closed.
  auto send = sender->send(std::move(bytes));
  auto raced = until_cancelled(found->token, std::move(send));
  std::optional<bool> sent = co_await std::move(raced);
  // The copy is released before any wait for the outcome, so this chunk no longer holds a sending
  // end open.
  sender.reset();
  if (!sent) co_return base::err("Request aborted");
  if (*sent) co_return base::Status{};
  // The transfer no longer reads: answer with how it ended.
  auto wait = shared->outcome->wait();
  UploadOutcome outcome = co_await std::move(wait);
  co_return outcome_answer(outcome, true);
}

// Clearing the sender lets the queue report Ended once no other chunk still holds a copy. The body
// then writes its tail and the printer can answer.
asio::awaitable<base::Status> printer_upload_finish(std::shared_ptr<PrinterHttp> http, std::string id) {
  auto found = http->uploads.lookup(id, http->now());
  if (!found) co_return base::err("Request aborted");
  std::shared_ptr<UploadShared> shared = std::move(found->kept);
  {
    std::lock_guard lock(shared->sender_mutex);
    shared->sender.reset();
  }
  auto wait = shared->outcome->wait();
  auto raced = until_cancelled(found->token, std::move(wait));
  std::optional<UploadOutcome> outcome = co_await std::move(raced);
  // The entry's shared state is dropped before removal, and removal passes the serial seen at
  // lookup together with the id.
  shared.reset();
  http->uploads.remove(id, found->serial);
  if (!outcome) co_return base::err("Request aborted");
  co_return outcome_answer(*outcome, false);
}

// Cancelling the registry entry's token makes open, chunk, finish and the task end with "Request
// aborted".
void printer_upload_cancel(PrinterHttp& http, const std::string& id) { http.uploads.cancel(id, http.now()); }

}  // namespace korvane::hub::printer_http
