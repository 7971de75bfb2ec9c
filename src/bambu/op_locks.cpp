/*
 * Hands out one shared async mutex per printer id: a live one from the weak table is reused,
 * otherwise a fresh one is made and stored.
 */
#include "bambu/op_locks.h"

namespace korvane::hub::bambu {

std::shared_ptr<base::AsyncMutex> OpLocks::printer_op_lock(std::string_view id) {
  std::lock_guard guard(mutex_);
  const std::string key(id);
  if (auto it = locks_.find(key); it != locks_.end())
    if (auto lock = it->second.lock()) return lock;
  // Dropping expired slots on each miss keeps the table bounded by the ids whose locks are still
  // held.
  std::erase_if(locks_, [](const auto& item) { return item.second.expired(); });
  auto lock = std::make_shared<base::AsyncMutex>(ex_);
  locks_[key] = lock;
  return lock;
}

std::size_t OpLocks::live() const {
  std::lock_guard guard(mutex_);
  std::size_t n = 0;
  for (const auto& [id, lock] : locks_)
    if (!lock.expired()) ++n;
  return n;
}

}  // namespace korvane::hub::bambu
