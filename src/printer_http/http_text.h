#pragma once
// Small HTTP text rules shared by the fetch proxy and the uploads.
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.h"
#include "net/status.h"

#include "base/utf8.h"

namespace korvane::hub::printer_http {

using HeaderPairs = net::HeaderList;

// RFC 9110 token: method names and header names.
bool is_token(std::string_view text);
// Every byte a tab, 32..126 or 128..255: what may go into a header value (no CR, LF or NUL).
bool is_header_value(std::string_view text);
// Tab or 32..126 only.
bool is_visible_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

using net::reason_phrase;

using base::append_utf8;
using base::is_valid_utf8;
using base::utf8_lossy;

}  // namespace korvane::hub::printer_http
