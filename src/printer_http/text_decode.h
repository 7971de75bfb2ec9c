#pragma once
// The text of a printer's error reply: decoded by the charset of its Content-Type (labels as the
// WHATWG Encoding Standard names them), a byte-order mark overriding it.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::hub::printer_http {

// The canonical encoding name of a label ("latin1" → "windows-1252"); nothing for an unknown one.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a media type; nothing when the text holds bytes other than tab or
// 32..126, does not parse as a media type, or has no charset.
std::optional<std::string> charset_of(std::string_view content_type);

// UTF-8 text of a body; malformed sequences become U+FFFD.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace korvane::hub::printer_http
