#pragma once
// Where the sign-in plugin's diagnostic lines go: standard error, one line each. Tests pass their
// own sink to read them. A line never carries a token, a cookie value or a code.
#include <functional>
#include <string_view>

namespace korvane::plugins::auth {

using DiagSink = std::function<void(std::string_view line)>;

// Writes the line and a line feed to standard error in one call.
void stderr_line(std::string_view line);

// The sink, or standard error when none is given.
inline DiagSink diag_or_stderr(DiagSink sink) { return sink ? std::move(sink) : DiagSink(stderr_line); }

}  // namespace korvane::plugins::auth
