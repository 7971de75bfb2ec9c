#pragma once
// The report commands: save_print_report (render, ask where, write, open, answer the path) and
// print_print_report (render, write a print file, open it), and the saving steps that the label
// sheet command shares.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/opener.h"
#include "report_pdf/report_doc.h"
#include "shell/runtime/app.h"

namespace korvane::hub::report_pdf {

inline constexpr const char* kTarget = "korvane_hub_lib::report_pdf";
inline constexpr const char* kDefaultReportName = "print-report.pdf";

// The suggestion when, compared without regard to ASCII case, it is longer than ".pdf" and ends
// with it; otherwise the default. Nothing is appended or trimmed.
std::string pdf_file_name(std::string_view suggested, std::string_view default_name);

// Runs `render` on the blocking pool and waits for it. Its result passes through; only a task
// that itself fails gives `failed_text` with the failure's description.
boost::asio::awaitable<base::Result<std::string>> render_blocking(base::Runtime& runtime,
                                                                  std::function<base::Result<std::string>()> render,
                                                                  std::string_view failed_text);
boost::asio::awaitable<base::Result<std::string>> render_report_blocking(base::Runtime& runtime, ReportDoc doc);

// What differs between the two save commands.
struct SaveTexts {
  std::string_view default_name;
  std::string_view save_failed;  // "{}": the system's text
  std::string_view open_failed;  // Warn line: "{}" path, "{}" opener's text
  std::string_view failed;       // Warn line of any failure: "{}" the message
  std::string_view target;
};

// Steps 3 to 8 of a save command after rendering: the dialog, the write, opening the file.
// Answers the path text, nothing when the user cancelled, or the failure (logged once at Warn).
boost::asio::awaitable<base::Result<std::optional<std::string>>> save_rendered_pdf(shell::App& app,
                                                                                   platform::Opener& opener,
                                                                                   base::Result<std::string> rendered,
                                                                                   std::string suggested_name,
                                                                                   const SaveTexts& texts);

boost::asio::awaitable<base::Result<std::optional<std::string>>> save_print_report(shell::App& app,
                                                                                   platform::Opener& opener,
                                                                                   ReportDoc doc,
                                                                                   std::string suggested_name);

// `cache_folder` is the application's per-user cache folder as the path resolver answered it.
boost::asio::awaitable<base::Status> print_print_report(shell::App& app, platform::Opener& opener,
                                                        base::Result<std::filesystem::path> cache_folder,
                                                        const base::Clock& clock, ReportDoc doc);

}  // namespace korvane::hub::report_pdf
