/*
 * Carries out the ticket and stamp scheme: begin records the current sequence in held_ for a new
 * ticket, cancel raises the sequence and stamps the key, and a ticket's destructor calls end to
 * forget it and prune stamps.
 */
#include "base/cancel_marks.h"

namespace korvane::base {

// Clearing the source's pointer makes its destructor end nothing, so the sequence leaves held_
// only once.
CancelMarks::Ticket::Ticket(Ticket&& other) noexcept : marks_(other.marks_), sequence_(other.sequence_) {
  other.marks_ = nullptr;
}

CancelMarks::Ticket::~Ticket() {
  if (marks_) marks_->end(sequence_);
}

bool CancelMarks::Ticket::cancelled(std::string_view key) const {
  return marks_ && marks_->cancelled_since(key, sequence_);
}

// begin does not raise last_: after one cancel last_ is 1 and the ticket gets 1, so that stamp is
// not above it, but the next cancel's 2 is.
CancelMarks::Ticket CancelMarks::begin() {
  std::lock_guard lock(mutex_);
  held_.insert(last_);
  return Ticket(this, last_);
}

void CancelMarks::cancel(std::string_view key) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = ++last_;
  if (auto it = stamps_.find(key); it != stamps_.end()) it->second = stamp;
  else stamps_.emplace(std::string(key), stamp);
}

bool CancelMarks::cancelled_since(std::string_view key, std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  auto it = stamps_.find(key);
  return it != stamps_.end() && it->second > sequence;
}

std::size_t CancelMarks::stamps() const {
  std::lock_guard lock(mutex_);
  return stamps_.size();
}

void CancelMarks::end(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  // held_ is a multiset because tickets taken with no cancel between them share a number; erasing
  // by iterator removes only one copy.
  if (auto it = held_.find(sequence); it != held_.end()) held_.erase(it);
  // A stamp at or below the oldest ticket held reaches no ticket held now, nor any taken later.
  const std::uint64_t floor = held_.empty() ? last_ : *held_.begin();
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    if (it->second <= floor) it = stamps_.erase(it);
    else ++it;
  }
}

}  // namespace korvane::base
