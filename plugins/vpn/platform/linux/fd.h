/*
 * Fd holds one descriptor number, with -1 meaning none. It can only be moved, so each open
 * descriptor has one owner that closes it; release hands the number out without closing it.
 */
#pragma once
// An owned file descriptor, closed when dropped.
#include <unistd.h>

#include <utility>

namespace korvane::plugins::vpn::linux_tunnel {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor, if any, before storing the new one, so calling reset(get())
  // would close the descriptor it then keeps.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvane::plugins::vpn::linux_tunnel
