#pragma once
// One printer upload on the wire: the chunk queue between the chunk commands and the request
// body, the multipart body written by our code, progress, the watchdog and the upload task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "printer_http/client.h"
#include "printer_http/frames.h"

namespace korvane::hub::printer_http {

inline constexpr std::size_t kUploadPiece = 65536;

// A first-in-first-out queue with room for one buffer. Its receiver is the request body; it ends
// for the receiver once every sending end is gone, and refuses sends once the receiver is gone.
class ChunkQueue : public std::enable_shared_from_this<ChunkQueue> {
 public:
  static std::shared_ptr<ChunkQueue> create(asio::any_io_executor ex);

  // Waits while the place is taken; false when the receiver is gone. Cancellable.
  asio::awaitable<bool> send(Bytes buffer);

  enum class Poll { Item, Empty, Ended };
  // Never waits; on Empty, `wake` is called once when an item arrives or the queue ends.
  Poll poll(Bytes& out, std::function<void()> wake);
  void close_receiver();

  void add_sender();
  void drop_sender();

 private:
  explicit ChunkQueue(asio::any_io_executor ex);
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<base::WaitList> writers_;
  std::optional<Bytes> slot_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::function<void()> wake_;
};

// A sending end; copies share it, and the queue ends when the last copy is gone.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkQueue> queue);
  asio::awaitable<bool> send(Bytes buffer) const;

 private:
  struct End {
    explicit End(std::shared_ptr<ChunkQueue> q) : queue(std::move(q)) { queue->add_sender(); }
    ~End() { queue->drop_sender(); }
    std::shared_ptr<ChunkQueue> queue;
  };
  std::shared_ptr<End> end_;
};

// Counts the file bytes handed to the client and reports progress at most once per interval
// (plus the first and the final piece).
class UploadProgress {
 public:
  using Sink = std::function<void(std::uint64_t sent, std::uint64_t total)>;
  UploadProgress(Sink sink, std::uint64_t total, const base::Clock& clock, std::chrono::nanoseconds interval);

  // "Upload failed: more than the declared {total} bytes" once the count passes the total.
  base::Status add(std::uint64_t n);
  std::chrono::nanoseconds idle() const;
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t total() const { return total_; }

 private:
  Sink sink_;
  const std::uint64_t total_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex progress_mutex_;
  std::chrono::steady_clock::time_point last_progress_;
  std::mutex report_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

// The multipart/form-data body: the text fields, then the file part fed from the queue in
// pieces of at most 64 KiB, each counted before it is handed over.
class MultipartBody final : public BodySource {
 public:
  MultipartBody(std::string head, std::string tail, std::shared_ptr<ChunkQueue> queue,
                std::shared_ptr<UploadProgress> progress);
  Read read(char* buffer, std::size_t capacity, std::function<void()> wake) override;
  std::string failure() const override { return failure_; }
  void detach() override { queue_->close_receiver(); }

 private:
  std::size_t copy_text(const std::string& text, char* buffer, std::size_t capacity);
  enum class Phase { Head, File, Tail, Done };
  Phase phase_ = Phase::Head;
  std::string head_, tail_;
  std::size_t text_offset_ = 0;
  std::shared_ptr<ChunkQueue> queue_;
  std::shared_ptr<UploadProgress> progress_;
  Bytes current_;
  std::size_t current_offset_ = 0;
  std::size_t piece_left_ = 0;  // counted bytes of the current piece not yet handed over
  std::string failure_;
};

struct UploadForm {
  HeaderPairs fields;
  std::string file_name;
  std::uint64_t size = 0;
};

// Refuses names that cannot stand inside a quoted form-data parameter (CR, LF, '"').
base::Status check_form_names(const UploadForm& form);

struct MultipartLayout {
  std::string boundary;
  std::string head;  // every text part and the file part's own header lines
  std::string tail;  // after the file's bytes
  std::uint64_t content_length = 0;
};
MultipartLayout multipart_layout(const UploadForm& form, std::string boundary);
std::string random_boundary();

// The set-once outcome of an upload, read by any number of waiters.
struct UploadOutcome {
  enum class Kind { Pending, Success, Failure };
  Kind kind = Kind::Pending;
  std::string message;
  static UploadOutcome success() { return {Kind::Success, {}}; }
  static UploadOutcome failure(std::string m) { return {Kind::Failure, std::move(m)}; }
};

class OutcomeCell {
 public:
  explicit OutcomeCell(asio::any_io_executor ex);
  void set(UploadOutcome outcome);
  void writer_gone();
  // The outcome once set; Pending when the writer went away without one. Cancellable.
  asio::awaitable<UploadOutcome> wait();

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<base::WaitList> waiters_;
  std::optional<UploadOutcome> value_;
  bool writer_gone_ = false;
};

// The writing end of an outcome cell; dropping it unset closes the cell.
class OutcomeWriter {
 public:
  explicit OutcomeWriter(std::shared_ptr<OutcomeCell> cell) : cell_(std::move(cell)) {}
  OutcomeWriter(OutcomeWriter&&) noexcept = default;
  ~OutcomeWriter() {
    if (cell_) cell_->writer_gone();
  }
  void set(UploadOutcome outcome) {
    if (auto c = std::move(cell_)) {
      c->set(std::move(outcome));
      c->writer_gone();
    }
  }

 private:
  std::shared_ptr<OutcomeCell> cell_;
};

struct UploadTaskParts {
  std::shared_ptr<HttpClient> client;
  Request request;
  std::optional<std::string> request_fault;  // a credential that is no header value
  base::CancelToken token;
  std::shared_ptr<UploadProgress> progress;
  std::shared_ptr<ChunkQueue> queue;
  std::chrono::nanoseconds stall_timeout;
  std::chrono::nanoseconds answer_timeout;
  base::AsyncSemaphore::Permit permit;
  OutcomeWriter outcome;
};

// Races cancellation, the watchdog and the request; writes the outcome once and ends.
asio::awaitable<void> upload_task(UploadTaskParts parts);

// How often the watchdog looks: a quarter of the shorter duration, at least 10 ms.
std::chrono::nanoseconds watchdog_tick(std::chrono::nanoseconds stall, std::chrono::nanoseconds answer);

// "HTTP {code} {phrase}: {text}" for a printer's refusal.
std::string http_failure_text(int status, std::string_view text);

}  // namespace korvane::hub::printer_http
