#include "file_transfer/download.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/staged_file.h"
#include "file_transfer/transfer_common.h"
#include "lib/endpoint.h"
#include "report_print/blocking.h"
#include "report_print/path_text.h"
#include "report_print/save_dialog.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::transfer {

namespace {

namespace asio = boost::asio;
using base::StagedFile;
using Answer = base::Result<std::optional<std::string>>;
constexpr const char* kTarget = "korvane_hub_lib::file_download";

// The file side of one download: a write buffer in front of the staged file, whose calls run on
// the blocking pool so the run time's threads never wait on the disk. Every buffer comes back
// from the pool: the reply's blocks go back to the reply, the write buffer is used again.
class FileSink {
 public:
  FileSink(base::Runtime& runtime, std::shared_ptr<StagedFile> file, std::size_t buffer, net::Response& reply)
      : runtime_(runtime), file_(std::move(file)), capacity_(buffer), reply_(reply) {
    buffer_.reserve(capacity_);
  }

  // Small pieces gather in the buffer; one that fills it goes to the file as it is.
  asio::awaitable<base::Status> write(net::Bytes piece) {
    if (!buffer_.empty() && buffer_.size() + piece.size() > capacity_) {
      auto st = co_await flush_buffer();
      if (!st.ok()) co_return st;
    }
    if (piece.size() >= capacity_) {
      auto [st, used] = co_await to_file(std::move(piece));
      reply_.recycle(std::move(used));
      co_return st;
    }
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    reply_.recycle(std::move(piece));
    co_return base::Status{};
  }

  asio::awaitable<base::Status> finish() {
    auto st = co_await flush_buffer();
    if (!st.ok()) co_return st;
    // No flush to the device: a download of gigabytes would wait for the disk rather than the
    // network, and the old file is replaced only by a complete one all the same.
    auto commit = [file = file_] { return file->commit(false); };
    co_return co_await runtime_.spawn_blocking(std::move(commit));
  }

  asio::awaitable<void> abandon() {
    auto drop = [file = file_] {
      file->abandon();
      return true;
    };
    co_await runtime_.spawn_blocking(std::move(drop));
  }

 private:
  using Written = std::pair<base::Status, net::Bytes>;

  asio::awaitable<base::Status> flush_buffer() {
    if (buffer_.empty()) co_return base::Status{};
    auto [st, used] = co_await to_file(std::move(buffer_));
    buffer_ = std::move(used);
    buffer_.clear();
    co_return st;
  }

  asio::awaitable<Written> to_file(net::Bytes bytes) {
    auto job = [file = file_, bytes = std::move(bytes)]() mutable {
      auto st = file->write(bytes.data(), bytes.size());
      return Written{std::move(st), std::move(bytes)};
    };
    co_return co_await runtime_.spawn_blocking(std::move(job));
  }

  base::Runtime& runtime_;
  std::shared_ptr<StagedFile> file_;
  std::size_t capacity_;
  net::Response& reply_;
  net::Bytes buffer_;
};

}  // namespace

void emit_download_progress(shell::App& app, const std::string& download_id, std::uint64_t done, std::uint64_t total) {
  try {
    shell::Json payload = shell::Json::object();
    payload["downloadId"] = download_id;
    payload["done"] = done;
    payload["total"] = total;
    app.emit(kProgressEvent, payload);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "Не удалось отправить прогресс скачивания: {}", e.what());
  }
}

asio::awaitable<Answer> download_to_file(shell::App& app, DownloadRequest request) {
  const TransferSettings settings = settings_of(app);
  const Deployment deployment = deployment_of(app);
  auto url = check_printer_endpoint(request.url, deployment.hub_host);
  if (!url.ok()) co_return std::move(url).take_error();

  auto chosen = co_await report_print::ask_save_path(app, request.suggested_name);
  if (!chosen.ok()) co_return std::move(chosen).take_error();
  if (!chosen->has_value()) co_return std::optional<std::string>{};
  const std::filesystem::path path = **chosen;
  const std::string shown = report_print::path_text(path);
  auto cannot_write = [&shown](const std::string& reason) {
    return base::err(fmt::format("Cannot write {}: {}", shown, reason));
  };

  // Kept for the whole download: the reply reads through it.
  auto client = net::Client::create(app.runtime().executor());
  if (!client.ok()) co_return std::move(client).take_error();
  net::Request get = plain_get(*url, settings, settings.download_timeout, deployment);
  // Large reads from the connection and a deeper queue: the body streams at disk-cache speed.
  get.options.receive_buffer = settings.receive_buffer;
  get.options.unread_limit = settings.unread_limit;
  if (request.auth_token) get.headers.emplace_back("Authorization", "Bearer " + *request.auth_token);
  if (request.api_key) get.headers.emplace_back("X-Api-Key", *request.api_key);
  auto sent = co_await (*client)->send(std::move(get));
  if (!sent.ok()) co_return base::err(fmt::format("Download failed: {}", sent.error.message));
  net::Response& reply = *sent.response;
  const int status = reply.head().status;
  if (status < 200 || status > 299) co_return base::err(fmt::format("HTTP {}", status));

  const std::uint64_t total = reply.head().content_length().value_or(0);
  emit_download_progress(app, request.download_id, 0, total);

  auto open = [path] { return StagedFile::create(path); };
  auto created = co_await report_print::run_blocking(app.runtime(), std::move(open));
  if (!created.ok()) co_return cannot_write(created.error());
  FileSink sink(app.runtime(), std::shared_ptr<StagedFile>(std::move(*created)), settings.write_buffer, reply);

  const base::Clock& clock = *settings.clock;
  std::uint64_t done = 0;
  auto last_event = clock.now();
  std::optional<base::Error> failure;
  for (;;) {
    net::Piece piece = co_await reply.next();
    if (piece.kind == net::Piece::Kind::End) break;
    if (piece.kind == net::Piece::Kind::Error) {
      failure = base::err(fmt::format("Download interrupted: {}", piece.error ? piece.error->message : "unknown error"));
      break;
    }
    const std::uint64_t size = piece.data.size();
    auto written = co_await sink.write(std::move(piece.data));
    if (!written.ok()) {
      failure = cannot_write(written.error());
      break;
    }
    done += size;
    if (auto now = clock.now(); now - last_event >= settings.progress_interval) {
      emit_download_progress(app, request.download_id, done, total);
      last_event = now;
    }
  }
  if (!failure) {
    auto finished = co_await sink.finish();
    if (!finished.ok()) failure = cannot_write(finished.error());
  }
  if (failure) {
    co_await sink.abandon();
    co_return std::move(*failure);
  }
  emit_download_progress(app, request.download_id, done, total == 0 ? done : total);
  co_return std::optional<std::string>{shown};
}

}  // namespace korvane::hub::transfer
