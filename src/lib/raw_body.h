#pragma once
#include "base/result.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub {

// The body of a raw-body command as bytes: raw bytes as they are, or a JSON array of byte values.
// Anything else fails with "Expected raw bytes, got JSON".
base::Result<shell::Bytes> read_raw_body(const shell::Body& body);

// Every element a whole number 0..255, else "Expected raw bytes, got a non-byte JSON array".
base::Result<shell::Bytes> bytes_from_json_array(const shell::Json& array);

}  // namespace korvane::hub
