#pragma once
// save_bytes_to_file: bytes the page already holds (the raw request body) into a file the user
// picks, the proposed name taken from the `save-file-name` header.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "shell/runtime/app.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::transfer {

inline constexpr const char* kSaveNameHeader = "save-file-name";

// The chosen path (text, broken UTF-8 replaced), or nothing when the user cancelled the dialog.
boost::asio::awaitable<base::Result<std::optional<std::string>>> save_bytes_to_file(shell::App& app, shell::Body body,
                                                                                    shell::Headers headers);

}  // namespace korvane::hub::transfer
