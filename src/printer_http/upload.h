#pragma once
// Printer uploads: open, chunks, finish and cancel over the upload registry of PrinterHttp.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "printer_http/state.h"
#include "printer_http/upload_transfer.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::printer_http {

// The `upload` argument: an object with these keys (others ignored), or an array of the seven
// values in this order.
struct UploadMeta {
  std::string id;
  std::string url;
  HeaderPairs fields;
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> auth_token;
  std::optional<std::string> api_key;
};

// `repeated`: the members that the request gave more than once in the object; one of the
// record's keys among them refuses it.
base::Result<UploadMeta> read_upload_meta(const shell::Json& value, const std::vector<std::string>& repeated = {});

// What the entry of a streaming upload shares with the commands working on it.
struct UploadShared {
  UploadShared(std::shared_ptr<OutcomeCell> cell, ChunkSender s) : outcome(std::move(cell)), sender(std::move(s)) {}
  std::shared_ptr<OutcomeCell> outcome;
  std::mutex sender_mutex;
  std::optional<ChunkSender> sender;  // emptied by printer_upload_finish
};

// Sends one progress message ({"sent","total"}) to the front end; a failed send is ignored.
using ProgressSink = std::function<void(const shell::Json&)>;

asio::awaitable<base::Status> printer_upload_open(std::shared_ptr<PrinterHttp> http, UploadMeta meta,
                                                  ProgressSink progress);
asio::awaitable<base::Status> printer_upload_chunk(std::shared_ptr<PrinterHttp> http, shell::Body body,
                                                   shell::Headers headers);
asio::awaitable<base::Status> printer_upload_finish(std::shared_ptr<PrinterHttp> http, std::string id);
void printer_upload_cancel(PrinterHttp& http, const std::string& id);

}  // namespace korvane::hub::printer_http
