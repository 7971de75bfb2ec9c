#pragma once
// One asynchronous lock per printer id, held by every operation that changes that printer
// (adding, removing, re-coding, moving it to a new address) for its whole run. A lock lives only
// while an operation holds it; the table keeps weak references.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"

namespace korvane::hub::bambu {

class OpLocks {
 public:
  explicit OpLocks(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The printer's lock, not yet locked; the caller awaits it. The table's mutex is never held
  // while anyone waits.
  std::shared_ptr<base::AsyncMutex> printer_op_lock(std::string_view id);

  // Ids with a live lock (for tests).
  std::size_t live() const;

 private:
  boost::asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<base::AsyncMutex>> locks_;
};

}  // namespace korvane::hub::bambu
