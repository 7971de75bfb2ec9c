/*
 * Streams a file to the printer. ChunkQueue is a one-slot handoff between chunk commands (senders)
 * and the HTTP body reader, and it ends when the last ChunkSender end is dropped or the receiver
 * closes. MultipartBody emits the form head, then the file in pieces counted by UploadProgress,
 * then the tail. UploadProgress also throttles progress reports and tells the watchdog how long
 * nothing moved. upload_task races cancellation, the watchdog and the HTTP transfer. It then
 * closes the queue and stores the first result in an OutcomeCell for chunk and finish to read.
 */
#include "printer_http/upload_transfer.h"

#include <openssl/rand.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "printer_http/http_text.h"
#include "printer_http/state.h"
#include "printer_http/text_decode.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

// ---- ChunkQueue ----

ChunkQueue::ChunkQueue(asio::any_io_executor ex)
    : mutex_(std::make_shared<std::mutex>()), writers_(std::make_shared<base::WaitList>(std::move(ex), mutex_)) {}

// The queue must be owned by a shared_ptr, because send calls shared_from_this.
std::shared_ptr<ChunkQueue> ChunkQueue::create(asio::any_io_executor ex) {
  return std::shared_ptr<ChunkQueue>(new ChunkQueue(std::move(ex)));
}

// Holding self keeps the queue alive across the suspension. Each pass returns false once the
// receiver is closed, fills an empty slot, or waits for poll or close_receiver to wake it. The
// reader's wake callback is taken under the lock but called after unlocking.
asio::awaitable<bool> ChunkQueue::send(Bytes buffer) {
  auto self = shared_from_this();
  std::unique_lock lock(*mutex_);
  for (;;) {
    if (receiver_closed_) co_return false;
    if (!slot_) {
      slot_ = std::move(buffer);
      auto wake = std::exchange(wake_, nullptr);
      lock.unlock();
      if (wake) wake();
      co_return true;
    }
    // The loop rechecks after waking, because another sender may have filled the slot first or the
    // receiver may have closed.
    co_await writers_->wait(lock);
    lock.lock();
  }
}

// A full slot is served before the sender count is checked, so a buffer placed before the last
// sender left is still delivered. On Empty, the wake callback replaces any earlier one and is
// called once by the next send or the final drop_sender.
ChunkQueue::Poll ChunkQueue::poll(Bytes& out, std::function<void()> wake) {
  std::unique_lock lock(*mutex_);
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    writers_->wake_one();
    return Poll::Item;
  }
  if (senders_ == 0 || receiver_closed_) return Poll::Ended;
  wake_ = std::move(wake);
  return Poll::Empty;
}

// A buffer still in the slot is discarded, and every waiting sender wakes to see the closed
// receiver and return false.
void ChunkQueue::close_receiver() {
  std::unique_lock lock(*mutex_);
  receiver_closed_ = true;
  slot_.reset();
  wake_ = nullptr;
  writers_->wake_all();
}

void ChunkQueue::add_sender() {
  std::unique_lock lock(*mutex_);
  ++senders_;
}

// Only the drop that brings the count to zero wakes the reader, which then polls Ended. The wake
// is called outside the lock.
void ChunkQueue::drop_sender() {
  std::function<void()> wake;
  {
    std::unique_lock lock(*mutex_);
    if (--senders_ == 0) wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

ChunkSender::ChunkSender(std::shared_ptr<ChunkQueue> queue) : end_(std::make_shared<End>(std::move(queue))) {}

// Copying end_ keeps this sending end alive even if the ChunkSender itself is dropped while the
// send is suspended.
asio::awaitable<bool> ChunkSender::send(Bytes buffer) const {
  auto end = end_;  // this copy is a sending end for as long as the send waits
  auto op = end->queue->send(std::move(buffer));
  co_return co_await std::move(op);
}

// ---- UploadProgress ----

UploadProgress::UploadProgress(Sink sink, std::uint64_t total, const base::Clock& clock, std::chrono::nanoseconds interval)
    : sink_(std::move(sink)), total_(total), clock_(clock), interval_(interval), last_progress_(clock.now()) {}

// The counter is advanced even when the add fails. With a total of 100 and 90 sent, adding 20
// gives 110 and an error. Reports go out on the first add, after each interval, and whenever sent
// reaches the total exactly. Two mutexes are used: idle reads last_progress_ without waiting on a
// slow sink.
base::Status UploadProgress::add(std::uint64_t n) {
  const std::uint64_t sent = sent_.fetch_add(n) + n;
  if (sent > total_) return base::err(fmt::format("Upload failed: more than the declared {} bytes", total_));
  const auto now = clock_.now();
  {
    std::lock_guard lock(progress_mutex_);
    last_progress_ = now;
  }
  std::lock_guard lock(report_mutex_);
  if (!last_report_ || now - *last_report_ >= interval_ || sent == total_) {
    last_report_ = now;
    if (sink_) sink_(sent, total_);
  }
  return {};
}

// The result is clamped to zero if the clock reads earlier than the last progress.
std::chrono::nanoseconds UploadProgress::idle() const {
  const auto now = clock_.now();
  std::lock_guard lock(progress_mutex_);
  return now > last_progress_ ? now - last_progress_ : std::chrono::nanoseconds(0);
}

// ---- MultipartBody ----

MultipartBody::MultipartBody(std::string head, std::string tail, std::shared_ptr<ChunkQueue> queue,
                             std::shared_ptr<UploadProgress> progress)
    : head_(std::move(head)), tail_(std::move(tail)), queue_(std::move(queue)), progress_(std::move(progress)) {}

// The caller ensures text_offset_ is at most text.size(). Head and tail share this offset, which
// read resets between them.
std::size_t MultipartBody::copy_text(const std::string& text, char* buffer, std::size_t capacity) {
  const std::size_t k = std::min(capacity, text.size() - text_offset_);
  std::memcpy(buffer, text.data() + text_offset_, k);
  text_offset_ += k;
  return k;
}

// Each loop pass either returns or moves the state on. Head, file and tail bytes are copied into
// the caller's buffer in that order. A file piece is counted before any of its bytes are copied,
// so an oversized file fails before that piece goes out.
BodySource::Read MultipartBody::read(char* buffer, std::size_t capacity, std::function<void()> wake) {
  using Kind = Read::Kind;
  for (;;) {
    switch (phase_) {
      case Phase::Head:
        if (text_offset_ < head_.size()) return Read{Kind::Data, copy_text(head_, buffer, capacity)};
        phase_ = Phase::File;
        text_offset_ = 0;
        break;
      case Phase::File:
        // A counted piece may take several reads. A 10-byte piece with capacity 4 would return 4,
        // 4 and 2 bytes.
        if (piece_left_ > 0) {
          const std::size_t k = std::min(capacity, piece_left_);
          std::memcpy(buffer, current_.data() + current_offset_, k);
          current_offset_ += k;
          piece_left_ -= k;
          return Read{Kind::Data, k};
        }
        if (current_offset_ < current_.size()) {
          // Pieces are cut from the current chunk at most kUploadPiece bytes at a time.
          const std::size_t piece = std::min(kUploadPiece, current_.size() - current_offset_);
          if (auto st = progress_->add(piece); !st.ok()) {
            failure_ = st.error();
            return Read{Kind::Fail};
          }
          piece_left_ = piece;
          break;
        }
        current_.clear();
        current_offset_ = 0;
        switch (queue_->poll(current_, wake)) {
          // An empty chunk leaves current_offset_ equal to its size of zero, so the next pass
          // polls again.
          case ChunkQueue::Poll::Item: break;  // an empty buffer is simply passed over
          // The wake passed to poll is called later by a send or the last drop_sender.
          case ChunkQueue::Poll::Empty: return Read{Kind::Pause};
          case ChunkQueue::Poll::Ended:
            // Too many bytes cannot reach this point, because progress_->add already failed them.
            if (progress_->sent() < progress_->total()) {
              failure_ = fmt::format("the file ended after {} of the declared {} bytes", progress_->sent(),
                                     progress_->total());
              return Read{Kind::Fail};
            }
            phase_ = Phase::Tail;
            break;
        }
        break;
      case Phase::Tail:
        if (text_offset_ < tail_.size()) return Read{Kind::Data, copy_text(tail_, buffer, capacity)};
        phase_ = Phase::Done;
        break;
      // Every read after the tail reports End.
      case Phase::Done: return Read{Kind::End};
    }
  }
}

// ---- the form ----

base::Status check_form_names(const UploadForm& form) {
  // Names are written inside quoted Content-Disposition parameters, where CR, LF or a double quote
  // would break the part header. Field values go into the part body and are not checked.
  auto bad = [](std::string_view s) { return s.find_first_of("\r\n\"") != std::string_view::npos; };
  for (const auto& [name, value] : form.fields)
    if (bad(name)) return base::err("Upload failed: a form field name holds CR, LF or a double quote");
  if (bad(form.file_name)) return base::err("Upload failed: the file name holds CR, LF or a double quote");
  return {};
}

// The result is the prefix plus 32 hex digits, so it is always 43 characters long.
std::string random_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The boundary needs no secrecy, only to be unlikely inside the file.
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string text = "----korvane";
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// Every part, the file part last, is opened by "--boundary" and its headers. The tail closes the
// file part and the whole body. With the 43-character boundary, the tail is 4 + 43 + 4 = 51 bytes.
// content_length counts the declared size, not bytes actually seen.
MultipartLayout multipart_layout(const UploadForm& form, std::string boundary) {
  MultipartLayout layout;
  layout.boundary = std::move(boundary);
  const std::string& b = layout.boundary;
  for (const auto& [name, value] : form.fields) {
    layout.head += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    layout.head += value;
    layout.head += "\r\n";
  }
  layout.head += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + form.file_name +
                 "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  layout.tail = "\r\n--" + b + "--\r\n";
  layout.content_length = layout.head.size() + form.size + layout.tail.size();
  return layout;
}

// ---- OutcomeCell ----

OutcomeCell::OutcomeCell(asio::any_io_executor ex)
    : mutex_(std::make_shared<std::mutex>()), waiters_(std::make_shared<base::WaitList>(std::move(ex), mutex_)) {}

// Only the first outcome is stored, and later calls are ignored.
void OutcomeCell::set(UploadOutcome outcome) {
  std::lock_guard lock(*mutex_);
  if (value_) return;
  value_ = std::move(outcome);
  waiters_->wake_all();
}

// Waiters woken here with no value stored receive a default UploadOutcome.
void OutcomeCell::writer_gone() {
  std::lock_guard lock(*mutex_);
  writer_gone_ = true;
  waiters_->wake_all();
}

// Each waiter receives its own copy, so any number of chunk and finish calls can wait on the same
// cell.
asio::awaitable<UploadOutcome> OutcomeCell::wait() {
  std::unique_lock lock(*mutex_);
  while (!value_ && !writer_gone_) {
    co_await waiters_->wait(lock);
    lock.lock();
  }
  if (value_) co_return *value_;
  co_return UploadOutcome{};
}

// ---- the task ----

std::chrono::nanoseconds watchdog_tick(std::chrono::nanoseconds stall, std::chrono::nanoseconds answer) {
  // For a 30 s stall and 60 s answer the tick is 7.5 s. For a 20 ms stall the quarter of 5 ms is
  // raised to the 10 ms floor.
  const auto quarter = std::min(stall, answer) / 4;
  return quarter <= std::chrono::milliseconds(10) ? std::chrono::nanoseconds(std::chrono::milliseconds(10)) : quarter;
}

std::string http_failure_text(int status, std::string_view text) {
  return fmt::format("HTTP {}: {}", net::status_text(status), text);
}

namespace {

// The count is truncated, so 1.9 s prints as 1.
long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// This completes only once the token is cancelled.
asio::awaitable<UploadOutcome> wait_cancelled(base::CancelToken token) {
  auto wait = token.wait();
  co_await std::move(wait);
  co_return UploadOutcome::failure("Request aborted");
}

// While bytes are still due, the stall limit applies. Once all declared bytes are counted, the
// answer limit runs from the last counted piece. The loop never finishes on its own, so the
// parallel group cancels it when another branch wins.
asio::awaitable<UploadOutcome> watchdog(std::shared_ptr<UploadProgress> progress, std::chrono::nanoseconds stall,
                                        std::chrono::nanoseconds answer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto tick = watchdog_tick(stall, answer);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    const auto idle = progress->idle();
    const bool due = progress->sent() < progress->total();
    if (due && idle >= stall)
      co_return UploadOutcome::failure(fmt::format("Upload stalled: no progress for {}s", whole_seconds(stall)));
    if (!due && idle >= answer)
      co_return UploadOutcome::failure(
          fmt::format("Upload failed: the printer did not answer within {}s after the last byte", whole_seconds(answer)));
  }
}

asio::awaitable<UploadOutcome> transfer(std::shared_ptr<HttpClient> client, Request request,
                                        std::optional<std::string> fault, base::AsyncSemaphore::Permit permit,
                                        std::shared_ptr<UploadProgress> progress) {
  // The fault is reported with the URL's username and password removed.
  if (fault) {
    base::Url shown = request.url;
    shown.username.clear();
    shown.password.clear();
    auto error = ClientError::with_cause(fmt::format("error building the request for url ({})", shown.href()), *fault);
    co_return UploadOutcome::failure("Upload failed: " + error_chain_string(error));
  }
  auto send = send_with_permit(std::move(client), std::move(request), std::move(permit));
  SendResult sent = co_await std::move(send);
  if (!sent.ok()) co_return UploadOutcome::failure("Upload failed: " + error_chain_string(sent.error));
  Response& response = *sent.response;
  const int status = response.head().status;
  // A 2xx answer counts as success only if every declared byte was counted.
  if (status >= 200 && status <= 299) {
    if (progress->sent() < progress->total())
      co_return UploadOutcome::failure("Upload failed: the printer answered before the whole file arrived");
    co_return UploadOutcome::success();
  }
  auto content_type = response.head().header("content-type");
  // At most 64 KiB of an error body is read and decoded. A failed read gives empty text after the
  // status.
  auto read = response.read_all(64 * 1024);
  BodyPiece body = co_await std::move(read);
  std::string text = body.kind == BodyPiece::Kind::Error
                         ? std::string()
                         : decode_body_text(content_type, std::string_view(reinterpret_cast<const char*>(body.data.data()),
                                                                          body.data.size()));
  co_return UploadOutcome::failure(http_failure_text(status, text));
}

}  // namespace

// wait_for_one lets the first of the three branches to finish decide, and the group cancels the
// other two.
asio::awaitable<void> upload_task(UploadTaskParts parts) {
  auto ex = co_await asio::this_coro::executor;
  auto cancel = wait_cancelled(parts.token);
  auto watch = watchdog(parts.progress, parts.stall_timeout, parts.answer_timeout);
  auto send = transfer(std::move(parts.client), std::move(parts.request), std::move(parts.request_fault),
                       std::move(parts.permit), parts.progress);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(cancel), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watch), asio::deferred),
                                                       asio::co_spawn(ex, std::move(send), asio::deferred));
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  UploadOutcome outcome;
  // Cancellation is checked first, so a cancel observed after another branch finished still yields
  // "Request aborted".
  if (parts.token.cancelled()) {
    outcome = UploadOutcome::failure("Request aborted");
  } else {
    const std::exception_ptr errors[] = {e0, e1, e2};
    UploadOutcome* results[] = {&r0, &r1, &r2};
    // order[0] is the index of the branch that finished first, matching the errors and results
    // arrays.
    const std::size_t first = order[0];
    if (errors[first]) {
      try {
        std::rethrow_exception(errors[first]);
      } catch (const std::exception& e) {
        outcome = UploadOutcome::failure(fmt::format("Upload failed: {}", e.what()));
      }
    } else {
      outcome = std::move(*results[first]);
    }
  }
  // The request is gone by now; later sends find no receiver.
  parts.queue->close_receiver();
  // Setting the outcome releases every chunk and finish waiting on the cell.
  parts.outcome.set(std::move(outcome));
}

}  // namespace korvane::hub::printer_http
