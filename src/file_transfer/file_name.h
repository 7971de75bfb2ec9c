#pragma once
// The file name a save dialog proposes for bytes the page sends: its `save-file-name` header,
// percent-encoded so that any name survives a header.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::hub::transfer {

// Only tab and 0x20..0x7E: anything else in the header means it gives no name.
bool is_plain_header_text(std::string_view value);

// Percent-decoded ("%" and two hex digits; any other "%" stays), read as UTF-8 with U+FFFD for
// broken sequences, then its last path component; "download" when there is none or no name.
std::string download_file_name(std::optional<std::string_view> name);

}  // namespace korvane::hub::transfer
