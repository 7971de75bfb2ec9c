#pragma once
// Hands sliced print files to Bambu Connect, the vendor's desktop application, by opening its
// import URL with the desktop's default handler of the bambu-connect scheme. Nothing is uploaded
// here: Bambu Connect reads the file from the path in the URL.
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/opener.h"

namespace korvane::hub::bambu {

inline constexpr const char* kConnectTarget = "korvane_hub_lib::bambu::connect";
inline constexpr const char* kConnectScheme = "bambu-connect";

// The UTF-8 bytes, with everything but ASCII letters, digits and - _ . ! ~ * ' ( ) written as
// %XX in upper-case hexadecimal (the browser's encodeURIComponent).
std::string percent_encode(std::string_view text);

// "bambu-connect://import-file?path=…&name=…&version=1.0.0".
std::string bambu_connect_url(std::string_view path, std::string_view file_name);

// "installed" while a default handler for the scheme exists, else "missing".
std::string bambu_connect_handler_status(platform::Opener& opener);

// Checks the file ("not_a_file", "not_sliced"), the handler ("not_installed") and opens the
// import URL ("open_failed" when the desktop refuses it). Blocks while the desktop starts the
// handler: run it on the blocking pool.
base::Status bambu_connect_handoff(platform::Opener& opener, std::string_view path);

// A desktop that handles no scheme: what the hand-off sees without a desktop.
platform::Opener& no_desktop_opener();

}  // namespace korvane::hub::bambu
