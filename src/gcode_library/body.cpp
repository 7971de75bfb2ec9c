/*
 * Hands container bytes from the encoder thread to the request engine through a bounded queue.
 * GcodeUploadSink copies each write into UploadChannel::send, which blocks while capacity_ items
 * are queued. UploadBody::read drains the channel without blocking, returning Pause and leaving a
 * wake callback when the channel is empty. Any state change (a new item, a failure, either side
 * closing) takes that stored wake and calls it outside the mutex, so the engine reads again. room_
 * is signalled when a slot frees or the receiver goes, releasing blocked senders.
 */
#include "gcode_library/body.h"

#include <cstring>

#include "gcode_library/hub_api.h"

namespace korvane::hub::gcode {

// ---- UploadChannel ----

std::function<void()> UploadChannel::take_wake() { return std::exchange(wake_, nullptr); }

UploadChannel::Sent UploadChannel::send(Bytes bytes, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the capacity test, so a closed receiver refuses sends even when there is
    // room.
    if (receiver_closed_) return Sent::Closed;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(bytes));
      auto wake = take_wake();
      lock.unlock();
      if (wake) wake();
      return Sent::Ok;
    }
    // Waits at most recheck_, so `stop` is asked again even when nothing signals room_.
    room_.wait_for(lock, recheck_);
    if (receiver_closed_) return Sent::Closed;
    // `stop` is asked only while the channel is still full; if room appeared, the loop pushes
    // instead.
    if (items_.size() >= capacity_ && stop) {
      // Asked without the channel's lock: the cancel marks have a lock of their own.
      lock.unlock();
      if (stop()) return Sent::Stopped;
      lock.lock();
    }
  }
}

void UploadChannel::fail(std::string text) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept, and none is kept once the receiver is gone.
    if (receiver_closed_ || failure_) return;
    failure_ = std::move(text);
    items_.clear();
    // take_wake empties wake_, so a stored wake runs at most once.
    wake = take_wake();
  }
  // Blocked senders wake up and find the emptied queue.
  room_.notify_all();
  if (wake) wake();
}

void UploadChannel::close_sender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    wake = take_wake();
  }
  if (wake) wake();
}

UploadChannel::Poll UploadChannel::poll(Bytes& item, std::string& failure, std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  // A failure is reported before any item or end, so the body fails instead of ending.
  if (failure_) {
    failure = *failure_;
    return Poll::Failed;
  }
  if (!items_.empty()) {
    item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    // The freed slot lets one blocked sender push.
    room_.notify_all();
    return Poll::Item;
  }
  if (sender_closed_ || receiver_closed_) return Poll::Ended;
  // The wake is stored only when there is nothing to return, and it replaces any earlier wake.
  wake_ = std::move(wake);
  return Poll::Empty;
}

void UploadChannel::close_receiver() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    wake = take_wake();
  }
  room_.notify_all();
  // A paused body reads its end now, so the request can finish and its answer can be read.
  if (wake) wake();
}

bool UploadChannel::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

// ---- UploadBody ----

net::BodySource::Read UploadBody::read(char* buffer, std::size_t capacity, std::function<void()> wake) {
  for (;;) {
    if (offset_ < current_.size()) {
      // At most `capacity` bytes are copied; the rest of the item stays in current_ for later
      // reads.
      const std::size_t k = std::min(capacity, current_.size() - offset_);
      std::memcpy(buffer, current_.data() + offset_, k);
      offset_ += k;
      return Read{Read::Kind::Data, k};
    }
    current_.clear();
    offset_ = 0;
    switch (channel_->poll(current_, failure_, wake)) {
      case UploadChannel::Poll::Item: break;
      case UploadChannel::Poll::Empty: return Read{Read::Kind::Pause};
      case UploadChannel::Poll::Ended: return Read{Read::Kind::End};
      case UploadChannel::Poll::Failed: return Read{Read::Kind::Fail};
    }
  }
}

// ---- GcodeUploadSink ----

GcodeUploadSink::GcodeUploadSink(std::shared_ptr<UploadChannel> channel, std::uint64_t total, Cancelled cancelled,
                                 Progress progress)
    : channel_(std::move(channel)),
      total_(total),
      step_(progress_step(total)),
      cancelled_(std::move(cancelled)),
      progress_(std::move(progress)) {}

std::variant<std::monostate, kvx::IoError> GcodeUploadSink::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::monostate{};
  if (cancelled_ && cancelled_()) return kvx::IoError{kUploadCancelledText};
  switch (channel_->send(Bytes(bytes.begin(), bytes.end()), cancelled_)) {
    case UploadChannel::Sent::Ok: break;
    case UploadChannel::Sent::Closed: return kvx::IoError{kStreamClosedText};
    case UploadChannel::Sent::Stopped: return kvx::IoError{kUploadCancelledText};
  }
  sent_ += bytes.size();
  const std::uint64_t since = sent_ > reported_ ? sent_ - reported_ : 0;
  // Reports when the total is reached or when at least step_ bytes have passed since the last
  // report. With a step of 5, one-byte writes report at 5, 10, … up to 1000.
  if (sent_ >= total_ || since >= step_) {
    reported_ = sent_;
    if (progress_) progress_(sent_, total_);
  }
  return std::monostate{};
}

}  // namespace korvane::hub::gcode
