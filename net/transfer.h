#pragma once
// Inside the engine: one easy handle's life (Transfer) and the multi handle that drives all of
// them on one strand (Multi). Only net/*.cpp include this.
#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.h"
#include "net/client.h"

namespace korvane::net::detail {

using Strand = asio::strand<asio::any_io_executor>;
using TimePoint = std::chrono::steady_clock::time_point;
using error_code = boost::system::error_code;

class Multi;

// Fields marked "strand" are touched only on the multi's strand (the library's callbacks run
// there); the rest is shared with readers under `mutex`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(Request r, std::shared_ptr<const std::string> body_bytes, std::optional<TimePoint> deadline_at,
           const std::shared_ptr<Multi>& m);

  Request request;  // its `body` is empty: the bytes are in `body`
  const std::shared_ptr<const std::string> body;
  const std::optional<TimePoint> deadline;
  const std::weak_ptr<Multi> multi;
  const std::size_t unread_limit;
  const std::size_t block_size;
  const std::size_t block_capacity;  // room for a whole block, a last write and a reader's end byte

  // strand
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeadParser parser;
  std::size_t body_offset = 0;
  std::uint64_t source_sent = 0;
  bool recv_paused = false;
  bool send_paused = false;
  std::optional<Error> local_failure;  // why one of our callbacks stopped the transfer
  TimePoint last_activity;
  asio::steady_timer watch;

  // shared
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<base::WaitList> waiters;
  bool head_ready = false;
  int status = 0;
  std::string reason;
  HeaderList headers;
  bool finished = false;
  std::optional<Error> error;
  std::deque<Bytes> pieces;  // blocks of the body; the last one still fills
  std::vector<Bytes> spare;  // emptied blocks handed back by the reader
  std::size_t buffered = 0;
  bool recv_blocked = false;
  bool resume_posted = false;
  bool abandoned = false;

  asio::awaitable<Piece> next_raw();
  std::optional<Piece> try_raw();
  void recycle(Bytes used);

 private:
  Piece take_locked();
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::any_io_executor ex, ClientSettings settings);
  ~Multi();

  base::Status init();
  asio::any_io_executor executor() const { return ex_; }
  const Strand& strand() const { return strand_; }

  // Any thread.
  void start(std::shared_ptr<Transfer> t);
  // The reader is gone; the connection goes with the transfer.
  void abandon(std::shared_ptr<Transfer> t);
  // Ends the transfer now: readers see `e` at once, bytes not yet read are dropped.
  void cancel(std::shared_ptr<Transfer> t, Error e);
  void resume_recv(std::shared_ptr<Transfer> t);
  void resume_send(std::shared_ptr<Transfer> t);

 private:
  struct Sock {
    explicit Sock(const Strand& s) : d(s) {}
    asio::posix::stream_descriptor d;
    int want = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits
    CURL* easy = nullptr;  // the transfer that last asked about this socket
    bool reading = false;
    bool writing = false;
    bool owned = true;  // opened by us through the open-socket callback
    bool closed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t fd);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_read(char* buffer, size_t size, size_t count, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);

  void do_start(const std::shared_ptr<Transfer>& t);
  base::Status configure(Transfer& t);
  void arm(int fd, const std::shared_ptr<Sock>& s);
  void on_ready(int fd, const std::shared_ptr<Sock>& s, int direction, error_code ec);
  void on_timeout();
  void check_done();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  // Takes a live transfer off the multi handle and ends it with `e` (pieces already read stay).
  void stop(const std::shared_ptr<Transfer>& t, Error e);
  void release_easy(Transfer& t);
  void apply_pause(Transfer& t);
  void arm_watch(const std::shared_ptr<Transfer>& t);
  void on_watch(const std::shared_ptr<Transfer>& t);
  static void fail_now(Transfer& t, Error e);

  asio::any_io_executor ex_;
  Strand strand_;
  asio::steady_timer timer_;
  ClientSettings settings_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::map<int, std::shared_ptr<Sock>> socks_;
  std::map<CURL*, std::shared_ptr<Transfer>> live_;
};

// Abandons a transfer unless it was handed on.
struct TransferHandle {
  std::shared_ptr<Transfer> t;
  TransferHandle() = default;
  explicit TransferHandle(std::shared_ptr<Transfer> x) : t(std::move(x)) {}
  TransferHandle(TransferHandle&& o) noexcept : t(std::move(o.t)) {}
  TransferHandle& operator=(TransferHandle&& o) noexcept {
    if (this != &o) {
      reset();
      t = std::move(o.t);
    }
    return *this;
  }
  ~TransferHandle() { reset(); }
  void reset() {
    if (auto x = std::move(t))
      if (auto m = x->multi.lock()) m->abandon(std::move(x));
  }
};

}  // namespace korvane::net::detail
