#pragma once
// download_to_file: a file from a printer host or the hub into a file the user picks in the save
// dialog, with file-download://progress events while the body arrives.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "shell/runtime/app.h"

namespace korvane::hub::transfer {

struct DownloadRequest {
  std::string url;
  std::string suggested_name;
  std::string download_id;
  std::optional<std::string> auth_token;  // sent as "Bearer {token}"
  std::optional<std::string> api_key;     // sent as X-Api-Key
};

inline constexpr const char* kProgressEvent = "file-download://progress";

// One progress event; a failure to send is logged and otherwise ignored.
void emit_download_progress(shell::App& app, const std::string& download_id, std::uint64_t done, std::uint64_t total);

// The chosen path (text, broken UTF-8 replaced), or nothing when the user cancelled the dialog.
boost::asio::awaitable<base::Result<std::optional<std::string>>> download_to_file(shell::App& app, DownloadRequest request);

}  // namespace korvane::hub::transfer
