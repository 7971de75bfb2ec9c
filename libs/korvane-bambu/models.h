#pragma once
// Fixed lookups for Bambu Lab printer models: serial prefix to model code, model code to the name
// shown to users, and whether a model reports a chamber temperature. Pure, callable from any thread.
#include <optional>
#include <string_view>

namespace korvane::bambu {

// The model code for a serial's first three bytes (exact, case-sensitive); nothing when the
// serial is shorter than three bytes or its prefix is not listed.
std::optional<std::string_view> model_code_for_serial(std::string_view serial);

// The model name for a code (exact, whole text). An unlisted code is its own name, so the result
// may view the caller's text: copy it when it must outlive the argument.
std::string_view model_name_for_code(std::string_view code);

// Decided on the name, so an unlisted code that reads like a listed name (say "X1C") counts too.
bool model_reports_chamber_temp(std::string_view code);

}  // namespace korvane::bambu
