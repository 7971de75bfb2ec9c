#include "file_transfer/save_bytes.h"

#include <fmt/format.h>

#include "file_transfer/file_name.h"
#include "report_print/user_file.h"
#include "lib/raw_body.h"
#include "report_print/blocking.h"
#include "report_print/path_text.h"
#include "report_print/save_dialog.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::transfer {

namespace asio = boost::asio;


asio::awaitable<base::Result<std::optional<std::string>>> save_bytes_to_file(shell::App& app, shell::Body body,
                                                                            shell::Headers headers) {
  // A bad body fails before any dialog.
  auto content = read_raw_body(body);
  if (!content.ok()) co_return std::move(content).take_error();
  body = shell::Json();  // the bytes now live in `content` alone

  std::optional<std::string> header = headers.get(kSaveNameHeader);
  if (header && !is_plain_header_text(*header)) header.reset();
  std::optional<std::string_view> name;
  if (header) name = *header;
  auto chosen = co_await report_print::ask_save_path(app, download_file_name(name));
  if (!chosen.ok()) co_return std::move(chosen).take_error();
  if (!chosen->has_value()) co_return std::optional<std::string>{};
  const std::filesystem::path path = **chosen;
  const std::string shown = report_print::path_text(path);

  auto write = [path, bytes = std::make_shared<shell::Bytes>(std::move(*content))] {
    return report_print::write_user_file(path,
                                         std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  };
  auto written = co_await app.runtime().spawn_blocking(std::move(write));
  if (!written.ok()) co_return base::err(fmt::format("Cannot write {}: {}", shown, written.error()));
  co_return std::optional<std::string>{shown};
}

}  // namespace korvane::hub::transfer
