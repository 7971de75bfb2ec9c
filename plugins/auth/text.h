#pragma once
// Small text rules of the sign-in requests: cutting reply excerpts on a character boundary,
// percent-encoding, form bodies and form-encoded queries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::plugins::auth {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The longest prefix of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_to_char_boundary(std::string_view text, std::size_t max);
// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);
// application/x-www-form-urlencoded, the fields in the order given.
std::string form_encode(const FormPairs& fields);
// The pairs of a form-encoded text ('+' is a blank, %XX decoded), empty names kept.
FormPairs form_decode(std::string_view text);
// The part of a URL text before its first '?', cut to at most `max` bytes on a boundary.
std::string url_before_query(std::string_view url, std::size_t max);

}  // namespace korvane::plugins::auth
