// Reads arbitrary bytes as both kinds of revision file. A refusal must name its position; an
// accepted record must write out to a text that reads back to the same text. The same bytes,
// where they are JSON, also go through the argument readers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

#include "velquist-labels/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Record>
void round_trip(const korvane::base::Result<Record>& first,
                korvane::base::Result<Record> (*parse)(std::string_view)) {
  if (!first.ok()) {
    check(first.error().find(" at line ") != std::string::npos);
    return;
  }
  const std::string text = korvane::velquist::stored_record_text(*first);
  check(!text.empty() && text.back() == '}');
  auto again = parse(text);
  check(again.ok());
  check(korvane::velquist::stored_record_text(*again) == text);
  check(nlohmann::json::accept(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::velquist;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip(parse_stored_annotation(bytes), parse_stored_annotation);
  round_trip(parse_stored_profile(bytes), parse_stored_profile);

  const auto value = korvane::base::json::Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    if (auto s = source_arg(value); s.ok()) check(nlohmann::json::accept(compact_text(Annotation{1, *s, {}, 0, 0})));
    if (auto r = review_arg(value); r.ok()) check(nlohmann::json::accept(compact_text(Annotation{1, {}, *r, 0, 0})));
    (void)printer_profile_arg(value);
  }
  return 0;
}
