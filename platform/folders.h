#pragma once
// Per-user folders. The Windows build asks for known folders; here they follow the XDG base
// directories. Callers join the application names ("tech.korvane.hub", "KorvaneHub") themselves;
// nothing here creates the XDG folders.
#include <filesystem>

#include "base/result.h"

namespace korvane::platform {

// Roaming application data: $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::filesystem::path> roaming_data_dir();
// Local application data: $XDG_DATA_HOME, else $HOME/.local/share.
base::Result<std::filesystem::path> local_data_dir();
// $XDG_CACHE_HOME, else $HOME/.cache.
base::Result<std::filesystem::path> cache_dir();
// Relative XDG values are ignored, as the XDG rules say. HOME comes from the environment, or from
// the user database when it is unset or empty; no home at all is an error.

// What to use where the Windows build falls back to a shared temporary folder: a folder only we
// can reach. In order, the first that is (or can be made) a real folder owned by us with mode 0700:
//   $XDG_RUNTIME_DIR/korvanehub, when XDG_RUNTIME_DIR is an absolute 0700 folder of ours;
//   <temp_root>/korvanehub-<uid>; an existing folder of ours with a looser mode is set to 0700;
//   <temp_root>/korvanehub-<uid>-<random>, made by mkdtemp (kept for the rest of the process).
// A link or someone else's folder in one of these places is passed over, never used or changed.
// If nothing can be created, the answer is a path under /dev/null: no one can create it, so the
// caller's next file operation fails instead of writing somewhere shared.
std::filesystem::path private_fallback_dir(const std::filesystem::path& temp_root = "/tmp");

}  // namespace korvane::platform
