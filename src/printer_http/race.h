#pragma once
// Runs an operation against a cancellation token; the token wins whenever it is set.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace korvane::hub::printer_http {

namespace asio = boost::asio;

namespace detail {

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <typename T>
asio::awaitable<std::optional<T>> race_on_strand(base::CancelToken token, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto cancelled = token.wait();
  auto work = as_optional<T>(std::move(op));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(cancelled), asio::deferred),
                                                       asio::co_spawn(ex, std::move(work), asio::deferred));
  auto [order, e0, e1, result] = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e0;
  if (token.cancelled()) co_return std::nullopt;
  if (e1) std::rethrow_exception(e1);
  co_return std::move(result);
}

}  // namespace detail

// The operation's result, or nothing when the token was or became cancelled first (the operation
// is then abandoned wherever it stands). Both sides run on one strand of their own, so the
// cancellation never races the operation's own steps.
template <typename T>
asio::awaitable<std::optional<T>> until_cancelled(base::CancelToken token, asio::awaitable<T> op) {
  if (token.cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto body = detail::race_on_strand<T>(std::move(token), std::move(op));
  auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace korvane::hub::printer_http
