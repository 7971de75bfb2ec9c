/*
 * Proposes a bare file name to the desktop's save dialog and returns the choice as an awaitable
 * Result of an optional path, turning a dialog error or a relative path into an "Invalid
 * destination" error. The dialog runs on the main thread and answers through a one-shot shared
 * with the waiting coroutine. An AnswerGuard held only by the callback closes the shot if the
 * callback is dropped unanswered, and the waiter turns that into the fixed closed-panel text.
 */
#include "report_print/save_dialog.h"

#include <memory>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "report_print/print_files.h"
#include "shell/runtime/host.h"

namespace korvane::hub::report_print {

namespace {

namespace asio = boost::asio;
using Answer = base::Result<std::optional<std::filesystem::path>>;

constexpr const char* kSavePanelClosed = "Save panel closed unexpectedly";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Closes the one-shot when the dialog's callback is dropped unanswered.
struct AnswerGuard {
  explicit AnswerGuard(std::shared_ptr<base::OneShot<Answer>> s) : shot(std::move(s)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() { shot->close(); }
  std::shared_ptr<base::OneShot<Answer>> shot;
};

}  // namespace

// Keeps only the last component of a Windows or POSIX style path. After a leading pair of
// separators two more segments are skipped, and a drive letter drops two characters. For example,
// "\\server\share\a\b.pdf" gives "b.pdf", "C:x" gives "x", and "", "a/." ("a") or "a/.."
// ("download") show the handling of empty, "." and a final "..".
std::string proposed_save_name(std::string_view name) {
  std::string_view rest = name;
  // Prefixes: "C:", "\\server\share", "\\?\…" and "\\.\…" (verbatim and device paths).
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    rest.remove_prefix(2);
    for (int part = 0; part < 2; ++part) {
      auto end = rest.find_first_of("/\\");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  } else if (is_drive(rest)) {
    rest.remove_prefix(2);
  }
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto end = rest.find_first_of("/\\");
    auto part = rest.substr(0, end);
    if (!part.empty() && part != ".") parts.push_back(part);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (parts.empty() || parts.back() == "..") return "download";
  return std::string(parts.back());
}

asio::awaitable<Answer> ask_save_path(shell::App& app, std::string name) {
  auto dialogs = app.try_state<shell::Dialogs>();
  if (!dialogs) {
    // The answer is the fixed text the page knows; the reason goes to the log.
    base::log::warn(kTarget, "No file dialog on this desktop: the save panel cannot be shown");
    co_return base::err(kSavePanelClosed);
  }
  auto shot = std::make_shared<base::OneShot<Answer>>(co_await asio::this_coro::executor);
  auto guard = std::make_shared<AnswerGuard>(shot);
  shell::SaveDialogOptions options;
  options.default_path = std::filesystem::path(proposed_save_name(name));
  app.main_thread().post([dialogs, options = std::move(options), guard]() mutable {
    dialogs->save(std::string(), std::move(options),
                  [guard](base::Result<std::optional<std::filesystem::path>> chosen) {
                    if (!chosen.ok()) {
                      guard->shot->set(base::err(fmt::format("Invalid destination: {}", chosen.error())));
                    } else if (chosen->has_value() && !(*chosen)->is_absolute()) {
                      guard->shot->set(base::err(fmt::format("Invalid destination: {} is not a local path",
                                                             (*chosen)->string())));
                    } else {
                      guard->shot->set(std::move(chosen));
                    }
                  });
  });
  // Leaves the posted callback as the guard's only owner. If the coroutine kept a reference,
  // dropping the callback could never close the shot, and the wait below would not end.
  guard.reset();
  try {
    // A shot closed without an answer surfaces here as ChannelClosed and gets the same fixed text
    // as a missing dialog.
    co_return co_await shot->wait();
  } catch (const base::ChannelClosed&) {
    co_return base::err(kSavePanelClosed);
  }
}

}  // namespace korvane::hub::report_print
