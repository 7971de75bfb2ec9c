// Fuzz target for the request reader: any input reads without a crash; what it builds writes out
// as text that reads back to the same value with nothing to note; every unreadable value it notes
// has a place in the value and a start in the text for each level of its pointer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_request.h"

namespace {

using korvane::base::json::Json;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = korvane::base::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto read = json::read_request(input);
  (void)json::unreadable_member(input, read, "");
  (void)json::unreadable_member(input, read, "/args");

  if (json::is_one_value(input) && (read.value.is_discarded() || !read.unreadable.empty()))
    fail("JSON text did not read whole", input);
  if (auto plain = json::parse_bounded(input); plain.ok() && (read.unreadable.size() || *plain != read.value))
    fail("a plain read differs", input);
  if (read.value.is_discarded()) {
    if (read.error.empty()) fail("text that does not read has no message", input);
    return 0;
  }

  const std::string text = json::dump(read.value);
  const auto again = json::read_request(text);
  if (again.value.is_discarded() || again.too_deep || !again.unreadable.empty() || !again.repeated_keys.empty() ||
      again.value != read.value)
    fail("the written value does not read back the same", input);

  for (const auto& u : read.unreadable) {
    if (u.error.empty()) fail("an unreadable value has no message", input);
    if (u.starts.size() != static_cast<std::size_t>(std::count(u.pointer.begin(), u.pointer.end(), '/')))
      fail("an unreadable value's starts do not match its pointer", input);
    for (std::size_t at : u.starts)
      if (at >= input.size()) fail("an unreadable value starts outside the text", input);
    if (!read.too_deep && read.repeated_keys.empty() && !read.value.contains(Json::json_pointer(u.pointer)))
      fail("an unreadable value has no place in the value", input);
  }
  return 0;
}
