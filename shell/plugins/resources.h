#pragma once
// Objects the page holds by number between calls (a pending fetch, a found update). The
// resources module's "close" drops one.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace korvane::shell::plugins {

class ResourceTable {
 public:
  template <typename T>
  std::uint64_t add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    auto rid = next_++;
    items_.emplace(rid, Item{std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(resource))});
    return rid;
  }
  // Null when the number is unknown or names a resource of another kind.
  template <typename T>
  std::shared_ptr<T> get(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  // False when the number is unknown.
  bool close(std::uint64_t rid) {
    std::shared_ptr<void> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    dropped = std::move(it->second.object);
    items_.erase(it);
    return true;
  }

 private:
  struct Item {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Item> items_;
  std::uint64_t next_ = 1;
};

}  // namespace korvane::shell::plugins
