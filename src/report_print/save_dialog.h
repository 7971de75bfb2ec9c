#pragma once
// The save dialog step of every command that writes a file where the user chooses: the platform's
// save dialog (the desktop's Dialogs interface, managed as a state of the application) shown on
// the main thread, its answer awaited by the command's task.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "shell/runtime/app.h"

namespace korvane::hub::report_print {

// The file name the dialog proposes: the last component of `name` read as a Windows path (slash
// and backslash separate; a drive or share prefix and the root are no names; "." components and
// trailing separators are skipped; ".." leaves none), else "download".
std::string proposed_save_name(std::string_view name);

// The chosen path; nothing when the user cancelled; or "Save panel closed unexpectedly" (the
// dialog went away without an answer), "Invalid destination: {}" (an answer that is no local
// path). The dialog has no title, filters, starting folder or parent window.
boost::asio::awaitable<base::Result<std::optional<std::filesystem::path>>> ask_save_path(shell::App& app,
                                                                                          std::string name);

}  // namespace korvane::hub::report_print
