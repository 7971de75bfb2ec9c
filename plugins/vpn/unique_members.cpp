#include "plugins/vpn/unique_members.h"

#include <algorithm>
#include <vector>

namespace korvane::plugins::vpn {

using base::json::Json;

namespace {

// The strict reader's bound: an array or object at this level (the top value being the first)
// is refused.
constexpr int kMaxDepth = base::json::StrictLimits{}.max_depth;

bool defined(std::span<const std::string_view> members, const std::string& key) {
  return std::find(members.begin(), members.end(), key) != members.end();
}

// Per open object or array: which defined members it has seen.
struct Frame {
  enum class Kind { Top, Nested, Other } kind = Kind::Other;
  bool is_object = false;
  std::vector<std::string> seen;
  std::string last_key;
};

}  // namespace

Json parse_unique_members(std::string_view text, const StrictShape& shape, StrictRefusal refuse) {
  std::vector<Frame> frames;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // `depth` counts the levels around this one.
        if (depth + 1 >= kMaxDepth) refuse({});
        Frame f;
        f.is_object = event == E::object_start;
        if (frames.empty()) {
          if (f.is_object) f.kind = Frame::Kind::Top;
        } else if (f.is_object && frames.back().kind == Frame::Kind::Top && frames.back().last_key == shape.nested_key) {
          f.kind = Frame::Kind::Nested;
        }
        frames.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key: {
        auto& f = frames.back();
        f.last_key = parsed.get<std::string>();
        const bool is_defined = (f.kind == Frame::Kind::Top && defined(shape.top, f.last_key)) ||
                                (f.kind == Frame::Kind::Nested && defined(shape.nested, f.last_key));
        if (!is_defined) break;
        if (std::find(f.seen.begin(), f.seen.end(), f.last_key) != f.seen.end()) refuse(f.last_key);
        f.seen.push_back(f.last_key);
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace korvane::plugins::vpn
