/*
 * The staging commands as coroutines. Each one wraps its store call in a lambda that owns moved
 * copies of its arguments and awaits run_file_job with kFailed, so open, write, finish and discard
 * all run as jobs on the blocking pool. resolve runs inside those jobs and picks the test's store,
 * or the process-wide one when the pointer is null. A chunk is first turned into bytes and its id
 * header is checked on the calling task; only then is the write queued.
 */
#include "base/utf8.h"
#include "gcode_stage/commands.h"

#include "gcode_header/blocking.h"
#include "gcode_header/text.h"
#include "lib/raw_body.h"

namespace korvane::hub::gcode {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailed = "Staging task failed: {}";

// Called only from inside the jobs, so the first creation of the process-wide store, with its
// sweep, happens on a pool thread.
GcodeStageStore& resolve(const StoreRef& store) { return store ? *store : gcode_stage_store(); }

// Tab and visible ASCII only; the value is used exactly as sent.
bool valid_header_value(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    // Byte 9 and bytes 32 to 126 pass; "ab\x7f" fails at 127, and so would a newline (10).
    if (b != 9 && (b < 32 || b > 126)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<base::Result<std::string>> stage_gcode_open(base::Runtime& runtime, StoreRef store,
                                                            std::string file_name, std::uint64_t size) {
  auto job = [store = std::move(store), name = std::move(file_name), size] { return resolve(store).open(name, size); };
  co_return co_await run_file_job(runtime, std::move(job), kFailed);
}

asio::awaitable<base::Status> stage_gcode_chunk(base::Runtime& runtime, StoreRef store, shell::Body body,
                                                shell::Headers headers) {
  shell::Bytes bytes;
  if (auto* raw = std::get_if<shell::Bytes>(&body)) {
    bytes = std::move(*raw);
  } else {
    // Any other body form goes through read_raw_body, and its failure is returned unchanged before
    // the header is looked at.
    auto read = read_raw_body(body);
    if (!read.ok()) co_return std::move(read).take_error();
    bytes = std::move(*read);
  }
  auto id = headers.get("Gcode-Stage-Id");
  // A missing header and a header holding a refused byte give the same message.
  if (!id || !valid_header_value(*id)) co_return base::err("stage_gcode_chunk needs the Gcode-Stage-Id header");
  auto job = [store = std::move(store), id = std::move(*id), bytes = std::move(bytes)] {
    return resolve(store).write(id, bytes);
  };
  co_return co_await run_file_job(runtime, std::move(job), kFailed);
}

asio::awaitable<base::Result<std::string>> stage_gcode_finish(base::Runtime& runtime, StoreRef store, std::string id) {
  auto job = [store = std::move(store), id = std::move(id)]() -> base::Result<std::string> {
    auto path = resolve(store).finish(id);
    if (!path.ok()) return std::move(path).take_error();
    // utf8_lossy turns the native path into the text that is answered.
    return base::utf8_lossy(path->native());
  };
  co_return co_await run_file_job(runtime, std::move(job), kFailed);
}

asio::awaitable<void> stage_gcode_discard(base::Runtime& runtime, StoreRef store, std::string id) {
  auto job = [store = std::move(store), id = std::move(id)]() -> base::Status {
    resolve(store).discard(id);
    return {};
  };
  // Null in every case, a failed job included.
  (void)co_await run_file_job(runtime, std::move(job), kFailed);
}

}  // namespace korvane::hub::gcode
