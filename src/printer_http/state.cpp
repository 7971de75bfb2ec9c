/*
 * Implements the per-host permit table and builds the shared printer HTTP state. HostPermits keeps
 * one weak pointer to a semaphore per host, so an entry counts only while something else still
 * holds that semaphore, and acquire creates a new one when none is alive. printer_http_new builds
 * the client first and fails before anything else is made if that fails. send_with_permit hands
 * its permit back as soon as the client's send yields a result.
 */
#include "printer_http/state.h"

#include <boost/asio/use_awaitable.hpp>

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::printer_http {

asio::awaitable<base::Result<base::AsyncSemaphore::Permit>> HostPermits::acquire(const base::Url& url) {
  // The host check comes before any table work, so a file URL fails with "Invalid URL: missing
  // host" and leaves no entry.
  if (!url.has_host() || url.host_type == base::HostType::Empty) co_return base::err("Invalid URL: missing host");
  std::shared_ptr<base::AsyncSemaphore> semaphore;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(url.host);
    if (it != hosts_.end()) semaphore = it->second.lock();
    if (!semaphore) {
      // Expired entries of every host are swept only here, when a new semaphore is made, so the
      // map does not keep growing with hosts no longer in use.
      std::erase_if(hosts_, [](const auto& h) { return h.second.expired(); });
      semaphore = base::AsyncSemaphore::create(ex_, permits_);
      hosts_[url.host] = semaphore;
    }
  }
  // The mutex was released when its scope closed, so suspending here does not block other
  // acquirers.
  auto permit = co_await semaphore->acquire();
  co_return permit;
}

std::size_t HostPermits::tracked_hosts() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [host, weak] : hosts_)
    if (!weak.expired()) ++n;
  return n;
}

PrinterHttp::PrinterHttp(asio::any_io_executor ex, Deployment deployment, PrinterHttpSettings settings,
                         std::shared_ptr<HttpClient> c)
    : client(std::move(c)),
      host_permits(ex, settings.permits_per_host),
      fetches(ex, settings.idle_limit, settings.cancelled_life),
      uploads(ex, settings.idle_limit, settings.cancelled_life),
      ex_(ex),
      deployment_(std::move(deployment)),
      settings_(std::move(settings)) {}

base::Result<std::shared_ptr<PrinterHttp>> printer_http_new(asio::any_io_executor ex, Deployment deployment,
                                                            PrinterHttpSettings settings) {
  auto client = HttpClient::build(ex, settings.client);
  if (!client.ok()) return std::move(client).take_error();
  return std::make_shared<PrinterHttp>(ex, std::move(deployment), std::move(settings), std::move(*client));
}

asio::awaitable<SendResult> send_with_permit(std::shared_ptr<HttpClient> client, Request request,
                                             base::AsyncSemaphore::Permit permit) {
  auto op = client->send(std::move(request));
  SendResult result = co_await std::move(op);
  // The permit goes back once send yields its result, whether that result is a success or a
  // failure.
  permit.release();
  co_return result;
}

}  // namespace korvane::hub::printer_http
