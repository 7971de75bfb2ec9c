#pragma once
// The road from the encryption thread to the PUT: a channel of at most two container writes,
// the sink the encoder writes into, and the request body the engine reads from.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvx-format/source.h"
#include "net/request.h"

namespace korvane::hub::gcode {

using Bytes = std::vector<std::uint8_t>;

class UploadChannel {
 public:
  explicit UploadChannel(std::size_t capacity, std::chrono::milliseconds recheck = std::chrono::milliseconds(100))
      : capacity_(capacity), recheck_(recheck) {}

  enum class Sent { Ok, Closed, Stopped };
  // Blocks the calling thread while the channel is full. Closed: the receiver is gone. Stopped:
  // `stop` (asked again every `recheck` while blocked) said so, so a stalled storage cannot keep a
  // cancelled upload waiting.
  Sent send(Bytes bytes, const std::function<bool()>& stop);
  // Ends the body with this failure. It never waits for room: the body fails anyway, so the data
  // still queued is dropped. Nothing happens once the receiver is gone.
  void fail(std::string text);
  // No more items; the body ends once it has delivered what is queued.
  void close_sender();

  enum class Poll { Item, Empty, Ended, Failed };
  // Never waits; on Empty `wake` is called once when something changes. Failed gives the text.
  Poll poll(Bytes& item, std::string& failure, std::function<void()> wake);
  // Refuses later sends and drops what is queued; a paused body is woken and then ends.
  void close_receiver();
  bool receiver_closed() const;

 private:
  std::function<void()> take_wake();
  const std::size_t capacity_;
  const std::chrono::milliseconds recheck_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Bytes> items_;
  std::optional<std::string> failure_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::function<void()> wake_;
};

// The PUT's body: each channel item goes out unchanged, an error item fails the body, a closed
// and drained channel ends it.
class UploadBody final : public net::BodySource {
 public:
  explicit UploadBody(std::shared_ptr<UploadChannel> channel) : channel_(std::move(channel)) {}
  ~UploadBody() override { channel_->close_receiver(); }
  Read read(char* buffer, std::size_t capacity, std::function<void()> wake) override;
  std::string failure() const override { return failure_; }
  void detach() override { channel_->close_receiver(); }

 private:
  std::shared_ptr<UploadChannel> channel_;
  Bytes current_;
  std::size_t offset_ = 0;
  std::string failure_;
};

struct SinkProgress {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
};

// Where the encoder writes the container: every write is checked against the cancel marks, copied
// into the channel and counted, with throttled progress.
class GcodeUploadSink final : public kvx::ByteSink {
 public:
  using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;
  using Cancelled = std::function<bool()>;
  GcodeUploadSink(std::shared_ptr<UploadChannel> channel, std::uint64_t total, Cancelled cancelled, Progress progress);

  std::variant<std::monostate, kvx::IoError> write_all(std::span<const std::uint8_t> bytes) override;
  std::uint64_t sent() const { return sent_; }

 private:
  std::shared_ptr<UploadChannel> channel_;
  const std::uint64_t total_;
  const std::uint64_t step_;
  Cancelled cancelled_;
  Progress progress_;
  std::uint64_t sent_ = 0;
  std::uint64_t reported_ = 0;
};

inline constexpr const char* kUploadCancelledText = "upload cancelled";
inline constexpr const char* kStreamClosedText = "upload stream closed";

}  // namespace korvane::hub::gcode
