#include "base/runtime.h"

#include <pthread.h>

namespace korvane::base {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "korvane-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace korvane::base
