/*
 * Runs the print step as a coroutine. Creating the folder and writing the file go through blocking
 * helpers of the runtime, while pruning and the opener call run on the coroutine itself. Each
 * failure returns at once with its own prefix, so no later step runs after an earlier one fails.
 */
#include "report_print/print_step.h"

#include <fmt/format.h>

#include "base/file.h"
#include "report_print/blocking.h"
#include "report_print/print_files.h"

namespace korvane::hub::report_print {

boost::asio::awaitable<base::Status> print_pdf_file(base::Runtime& runtime, platform::Opener& opener,
                                                    base::Result<std::filesystem::path> cache_folder,
                                                    const base::Clock& clock, std::string bytes) {
  if (!cache_folder.ok()) co_return base::err(fmt::format("No cache folder for the report: {}", cache_folder.error()));
  const std::filesystem::path folder = *cache_folder;
  auto make_folder = [folder] { return base::create_private_dirs(folder); };
  auto made = co_await runtime.spawn_blocking(std::move(make_folder));
  if (!made.ok()) co_return base::err(fmt::format("The report folder could not be created: {}", made.error()));

  // Pruning comes before the write, so the new file never counts toward the five kept, and the
  // folder holds six afterwards, plus any busy or recent extras.
  prune_print_reports(folder, kPrintFilesKept);

  const std::uint64_t millis = epoch_millis(clock.wall());
  auto write = [folder, millis, bytes = std::move(bytes)] { return write_print_file(folder, millis, bytes); };
  // The PrintFile inside `written` lives until the coroutine returns, which keeps the file busy
  // across open_path.
  auto written = co_await run_blocking(runtime, std::move(write));
  if (!written.ok())
    co_return base::err(fmt::format("The report could not be written for printing: {}", written.error()));

  // Pruning by other prints passes over the file until its viewer has been asked to open it, and
  // for a minute after that while the viewer starts.
  if (auto opened = opener.open_path(written->path()); !opened.ok())
    co_return base::err(fmt::format("The report could not be opened for printing: {}", opened.error()));
  co_return base::Status{};
}

}  // namespace korvane::hub::report_print
