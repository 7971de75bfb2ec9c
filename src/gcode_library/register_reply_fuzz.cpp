// Reads arbitrary bytes as the hub's register answer. It never throws; an accepted answer has a
// status, and an upload URL it carries is either refused by the https check or passed unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gcode_library/hub_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = korvane::hub::gcode::parse_register_reply(text);
  if (!reply.ok()) {
    if (reply.error().empty()) std::abort();
    return 0;
  }
  if (reply->upload_url) {
    auto checked = korvane::hub::gcode::check_upload_url(*reply->upload_url);
    if (checked.ok() && *checked != *reply->upload_url) std::abort();
    if (!checked.ok() && checked.error().empty()) std::abort();
  }
  return 0;
}
