#include "gcode_library/cancelled.h"

#include <mutex>
#include <set>

namespace korvane::hub::gcode {

namespace {

struct CancelledUploads {
  std::mutex mutex;
  std::set<std::string, std::less<>> digests;
};

CancelledUploads& cancelled_uploads() {
  static CancelledUploads* set = new CancelledUploads;  // never destroyed: used until exit
  return *set;
}

}  // namespace

void gcode_upload_cancel(const std::string& sha256) {
  auto& c = cancelled_uploads();
  std::lock_guard lock(c.mutex);
  c.digests.insert(sha256);
}

bool gcode_upload_is_cancelled(const std::string& sha256) {
  auto& c = cancelled_uploads();
  std::lock_guard lock(c.mutex);
  return c.digests.count(sha256) != 0;
}

void gcode_upload_uncancel(const std::string& sha256) {
  auto& c = cancelled_uploads();
  std::lock_guard lock(c.mutex);
  c.digests.erase(sha256);
}

}  // namespace korvane::hub::gcode
