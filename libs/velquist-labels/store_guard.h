#pragma once
// The store's lock: held for a whole operation, and poisoned for good when an exception leaves
// the operation while it is held.
#include <exception>
#include <mutex>

#include "velquist-labels/store.h"

namespace korvane::velquist {

class VelquistStore::Guard {
 public:
  explicit Guard(VelquistStore& store)
      : store_(store), lock_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool poisoned() const { return store_.poisoned_; }

 private:
  VelquistStore& store_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace korvane::velquist
