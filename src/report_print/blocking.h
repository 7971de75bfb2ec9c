#pragma once
// Runs a function that answers a Result on the run time's blocking pool. The pool hands back only
// default-constructible values, so the Result travels inside an optional.
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.h"

namespace korvane::hub::report_print {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(base::Runtime& runtime, F f) {
  using R = std::invoke_result_t<F>;
  auto wrapped = [f = std::move(f)]() mutable { return std::optional<R>(f()); };
  auto answer = co_await runtime.spawn_blocking(std::move(wrapped));
  co_return std::move(*answer);
}

}  // namespace korvane::hub::report_print
