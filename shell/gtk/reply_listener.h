#pragma once
// The loopback listener that hands large raw replies to the page: a reply offered here is fetched
// once by the page client with a plain GET, which WebKit reads several times faster than a
// custom-scheme response or a base64 text in the delivery script.
//
// Bound to 127.0.0.1 on a port the system chooses, before the application context exists (the
// page's policy names its origin). It answers only requests whose Host is its own address, whose
// Origin is our page's and which carry this launch's key, checked before any request body is
// read; CORS is allowed for our page's origin only. It serves on a thread of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane::shell::gtk {

struct ReplyListenerSettings {
  // A reply the page has not fetched by then is dropped (its page went away).
  std::chrono::milliseconds keep_unclaimed{60000};
};

class ReplyListener {
 public:
  static base::Result<std::shared_ptr<ReplyListener>> bind(ReplyListenerSettings settings = {});
  ~ReplyListener();
  ReplyListener(const ReplyListener&) = delete;
  ReplyListener& operator=(const ReplyListener&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // Starts answering calls with this key from pages of `page_origin` ("scheme://host"); until
  // then every call is refused.
  void serve(std::string secret, std::string page_origin);
  // Any thread: keeps the bytes for one GET and answers the URL to fetch them from.
  std::string offer(std::vector<std::uint8_t> bytes);
  // The same for bytes that `owner` keeps alive until they are sent or dropped.
  std::string offer(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner);
  // Replies offered and not fetched or dropped yet.
  std::size_t pending() const;

  struct Impl;

 private:
  explicit ReplyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell::gtk
