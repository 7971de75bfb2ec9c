#pragma once
// Runs a G-code file job on the run time's blocking pool. A job that ends abnormally answers the
// caller's fixed message ("Staging task failed: {}", "Inspect task failed: {}") with its reason.
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/result.h"
#include "base/runtime.h"

namespace korvane::hub::gcode {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_file_job(base::Runtime& runtime, F job,
                                                             std::string_view failed_text) {
  using R = std::invoke_result_t<F>;
  // The pool hands back only default-constructible values, so the Result travels in an optional.
  auto wrapped = [job = std::move(job)]() mutable { return std::optional<R>(job()); };
  std::string reason;
  try {
    auto answer = co_await runtime.spawn_blocking(std::move(wrapped));
    co_return std::move(*answer);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  co_return R(base::err(fmt::format(fmt::runtime(failed_text), reason)));
}

}  // namespace korvane::hub::gcode
