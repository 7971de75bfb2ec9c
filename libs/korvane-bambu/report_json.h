#pragma once
// Reads a report payload into the same JSON value as nlohmann::json::parse(payload, nullptr, false)
// gives (discarded when the payload is not JSON), lexed by simdjson, which takes a fraction of
// nlohmann's time; a report arrives several times a second from every printer.
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::bambu {

nlohmann::json read_report_json(std::string_view payload);

}  // namespace korvane::bambu
