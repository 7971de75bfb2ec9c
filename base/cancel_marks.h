#pragma once
// Cancels that reach only the operations started before them. An operation takes a ticket when it
// starts; a cancel stamps a key (a kind of operation, a content digest) with the next sequence
// number; a ticket sees the key cancelled when it was stamped after the ticket was taken. So a
// cancel that arrives while an operation is in any phase ends it, and one that arrives when
// nothing runs is stale for whatever starts later. Stamps older than every ticket still held are
// dropped. Safe from any thread; each call holds the one lock only for its own step.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace korvane::base {

class CancelMarks {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The key was cancelled after this ticket was taken.
    bool cancelled(std::string_view key) const;
    std::uint64_t sequence() const { return sequence_; }

   private:
    friend class CancelMarks;
    Ticket(CancelMarks* marks, std::uint64_t sequence) : marks_(marks), sequence_(sequence) {}
    CancelMarks* marks_;
    std::uint64_t sequence_;
  };

  CancelMarks() = default;
  CancelMarks(const CancelMarks&) = delete;
  CancelMarks& operator=(const CancelMarks&) = delete;

  Ticket begin();
  void cancel(std::string_view key);
  // For a holder that keeps only the number (a thread that may outlive the ticket's owner).
  bool cancelled_since(std::string_view key, std::uint64_t sequence) const;
  // Stamps kept (tests).
  std::size_t stamps() const;

 private:
  void end(std::uint64_t sequence);

  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> stamps_;
  std::multiset<std::uint64_t> held_;
};

}  // namespace korvane::base
