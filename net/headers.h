#pragma once
// Header lists as the engine takes and answers them, and the HTTP text rules it checks them by.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::net {

// In order, names as given or as sent by the peer.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);
// RFC 9110 token: method names and header names.
bool is_token(std::string_view text);
// No CR, LF or NUL: the bytes that would end the header line on the wire.
bool is_header_value(std::string_view text);

// The first value of a header, names compared without case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
bool has_header(const HeaderList& headers, std::string_view name);
void remove_header(HeaderList& headers, std::string_view name);

// Headers that carry the message framing (Host, Content-Length, Transfer-Encoding, Connection,
// Expect and the like): the engine writes them itself.
bool is_framing_header(std::string_view name);

}  // namespace korvane::net
