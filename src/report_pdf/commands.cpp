/*
 * The report commands render a ReportDoc on the blocking pool, then either save it through the
 * save dialog and a file write, or hand it to the print step. save_rendered_pdf takes its messages
 * from a SaveTexts, so other save commands can share it, and each of its failures is logged once
 * at Warn through texts.failed. print_print_report logs its single failure itself.
 */
#include "report_pdf/commands.h"

#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "report_pdf/render.h"
#include "report_print/blocking.h"
#include "report_print/path_text.h"
#include "report_print/print_step.h"
#include "report_print/save_dialog.h"
#include "report_print/user_file.h"

namespace korvane::hub::report_pdf {

namespace asio = boost::asio;

namespace {

// The values follow the SaveTexts field order: default name, save failure, open failure,
// any-failure line, log target.
constexpr SaveTexts kReportTexts{
    kDefaultReportName,
    "The report PDF could not be saved: {}",
    "PDF протокола сохранён в {}, но не открылся: {}",
    "PDF протокола печати: {}",
    kTarget,
};

// Only A–Z are folded, so UTF-8 bytes of names such as "Отчёт.PDF" pass unchanged and the ASCII
// ".pdf" ending is still found.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string pdf_file_name(std::string_view suggested, std::string_view default_name) {
  std::string lower(suggested);
  for (char& c : lower) c = ascii_lower(c);
  // Requiring more than four bytes refuses ".pdf" alone; the suggestion is returned with its
  // original case and any folder part.
  if (lower.size() > 4 && lower.ends_with(".pdf")) return std::string(suggested);
  return std::string(default_name);
}

asio::awaitable<base::Result<std::string>> render_blocking(base::Runtime& runtime,
                                                           std::function<base::Result<std::string>()> render,
                                                           std::string_view failed_text) {
  // The failure text is formatted after the handler because co_await and co_return may not appear
  // inside a catch block.
  std::string failure;
  try {
    // A Result error from `render` passes through unchanged; only an exception from the task
    // reaches failed_text.
    co_return co_await report_print::run_blocking(runtime, std::move(render));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return base::err(fmt::format(fmt::runtime(failed_text), failure));
}

asio::awaitable<base::Result<std::string>> render_report_blocking(base::Runtime& runtime, ReportDoc doc) {
  // The document moves into the job, so the pool thread owns it while rendering.
  std::function<base::Result<std::string>()> job = [doc = std::move(doc)] { return render_report_pdf(doc); };
  co_return co_await render_blocking(runtime, std::move(job), "The report PDF could not be rendered: {}");
}

asio::awaitable<base::Result<std::optional<std::string>>> save_rendered_pdf(shell::App& app, platform::Opener& opener,
                                                                            base::Result<std::string> rendered,
                                                                            std::string suggested_name,
                                                                            const SaveTexts& texts) {
  // Every failure path goes through this lambda, which logs the message once with texts.failed and
  // returns it as the error.
  auto failed = [&texts](std::string message) -> base::Result<std::optional<std::string>> {
    base::log::warn(texts.target, fmt::runtime(texts.failed), message);
    return base::err(std::move(message));
  };
  if (!rendered.ok()) co_return failed(rendered.error());

  std::string name = pdf_file_name(suggested_name, texts.default_name);
  auto chosen = co_await report_print::ask_save_path(app, std::move(name));
  if (!chosen.ok()) co_return failed(chosen.error());
  // A cancelled dialog answers an empty optional: nothing is written, opened or logged.
  if (!chosen->has_value()) co_return std::optional<std::string>{};
  const std::filesystem::path path = **chosen;

  auto write = [path, bytes = std::move(*rendered)] { return report_print::write_user_file(path, bytes); };
  auto written = co_await app.runtime().spawn_blocking(std::move(write));
  // The system's text is wrapped in save_failed, e.g. "The report PDF could not be saved: No such
  // file or directory", and then logged with the failed prefix.
  if (!written.ok()) co_return failed(fmt::format(fmt::runtime(texts.save_failed), written.error()));

  std::string text = report_print::path_text(path);
  // A file that will not open is only warned about; the command still answers the saved path text.
  if (auto opened = opener.open_path(path); !opened.ok())
    base::log::warn(texts.target, fmt::runtime(texts.open_failed), text, opened.error());
  co_return std::optional<std::string>{std::move(text)};
}

asio::awaitable<base::Result<std::optional<std::string>>> save_print_report(shell::App& app, platform::Opener& opener,
                                                                            ReportDoc doc, std::string suggested_name) {
  auto rendered = co_await render_report_blocking(app.runtime(), std::move(doc));
  co_return co_await save_rendered_pdf(app, opener, std::move(rendered), std::move(suggested_name), kReportTexts);
}

asio::awaitable<base::Status> print_print_report(shell::App& app, platform::Opener& opener,
                                                 base::Result<std::filesystem::path> cache_folder,
                                                 const base::Clock& clock, ReportDoc doc) {
  // A render failure and a print-step failure end in the same status and are logged here once with
  // the print prefix.
  auto rendered = co_await render_report_blocking(app.runtime(), std::move(doc));
  base::Status st;
  if (!rendered.ok()) {
    st = std::move(rendered).take_error();
  } else {
    st = co_await report_print::print_pdf_file(app.runtime(), opener, std::move(cache_folder), clock,
                                               std::move(*rendered));
  }
  if (!st.ok()) base::log::warn(kTarget, "Печать протокола: {}", st.error());
  co_return st;
}

}  // namespace korvane::hub::report_pdf
