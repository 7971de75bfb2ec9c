#pragma once
// Reading a request that comes from outside the process (the page's messages, the headless
// runner's lines). The reader keeps no recursion of its own and builds a value no deeper than its
// limit, so nothing downstream (copies, writing, comparisons, which do recurse) meets more; what
// it leaves out, reads twice or cannot read is noted for the caller to answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvane::base::json {

// An array or object at this level (the request itself being the first) is left out.
inline constexpr int kRequestMaxDepth = 128;

// A string or number of the request that the parser refuses on its own (a lone surrogate escape
// such as JSON.stringify writes for half an emoji, a control character, a number beyond a
// double): it stands as null in the value, so the rest of the request (its id, its other
// arguments) still reads. A key that does not read counts as its object not reading.
struct Unreadable {
  std::string pointer;  // the JSON pointer of the value
  std::string error;    // the parser's message for its text alone
  // Where the value at each level of the pointer starts in the text (the first level first).
  std::vector<std::size_t> starts;
};

struct RequestValue {
  Json value;  // discarded when the text is not one JSON value
  // A nested value reached the depth limit and was left out: answer the request with
  // nesting_refusal instead of running it.
  bool too_deep = false;
  // The JSON pointer of every member given more than once in its object, in text order. The
  // value keeps the member at its first place with its last value, as a plain parse does.
  std::vector<std::string> repeated_keys;
  // In text order, the first one of each member (or element) of the request.
  std::vector<Unreadable> unreadable;
  std::string error;  // the parser's message when the text is not JSON
  // When the text is not JSON: what was read of it before the fault (often the request's id).
  Json read_before_error;
};

RequestValue read_request(std::string_view text, int max_depth = kRequestMaxDepth);

// Whether the value at `pointer` ("/id"), or one inside it, did not read.
bool unreadable_within(const RequestValue& read, std::string_view pointer);

// Where the request's first unreadable value lies inside a member of the object at `object`
// ("/args"): that member's name, and the message a strict reader of the member's own text gives.
struct UnreadableMember {
  std::string name;
  std::string error;
};
std::optional<UnreadableMember> unreadable_member(std::string_view text, const RequestValue& read,
                                                  std::string_view object);

// The answer to a request that was too deep.
std::string nesting_refusal(int max_depth = kRequestMaxDepth);

// Other outside text (a peer's reply, a token's claims) read as a plain parse reads it (a
// repeated member keeps its last value), but refused when it nests max_depth levels deep: the
// parser's message, or "nesting deeper than {max_depth - 1} levels".
Result<Json> parse_bounded(std::string_view text, int max_depth = kRequestMaxDepth);

// One reference token of a JSON pointer ("a/b" gives "a~1b").
std::string pointer_token(std::string_view name);
// The pointers that lie below `prefix` ("/args"), with the prefix taken off.
std::vector<std::string> pointers_below(const std::vector<std::string>& pointers, std::string_view prefix);
// The names of the members given more than once directly inside the object at `object`.
std::vector<std::string> repeated_members(const std::vector<std::string>& pointers, std::string_view object);

}  // namespace korvane::base::json
