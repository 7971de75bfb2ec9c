/*
 * Decides which recordings, reviews, camera positions, defect points, printer profiles and printer
 * ids are accepted. Each check returns one fixed error on the first rule that fails, or the shared
 * success status kOk. validate_review checks the camera position before it walks the defects, and
 * passes each defect's own start and end to validate_defect_point, so the earliest failing rule
 * picks the message. Lengths are std::string sizes, so they count bytes. check_printer_identity
 * decodes code points with the local UTF-8 reader so it can tell whether anything other than white
 * space is present.
 */
#include "base/utf8.h"
#include "velquist-labels/validation.h"

#include <cmath>
#include <cstdint>

namespace korvane::velquist {

namespace {

// Exact, case-sensitive match against the list, so "Moonraker" or "clean " is refused.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes one code point at text[i]; a byte that starts no valid sequence counts as itself.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // The lead byte picks the length: for example 0xD0 gives 2 and 0xE3 gives 3. A continuation byte
  // (0x80–0xBF) met on its own counts as length 1.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text shrinks to its single lead byte, so the reads below
  // never run past size().
  if (i + len > text.size()) len = 1;
  // Example: "ж" is D0 B6. D0 & 0x1F = 0x10, then (0x10 << 6) | (B6 & 0x3F) = 0x400 | 0x36 =
  // 0x436.
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Default-constructed status, shared as the success result of every check.
const base::Status kOk{};

}  // namespace

base::Status check_recording_identity(const Source& s) {
  const base::Status bad = base::err("Invalid recording identity");
  // Only the file kind may have an empty printer id.
  if (!one_of(s.kind, {"file", "moonraker", "orbelund"})) return bad;
  if (s.recordingId.empty() || s.recordingId.size() > 2048) return bad;
  if (s.printerId.size() > 512 || (s.printerId.empty() && s.kind != "file")) return bad;
  if (s.title.size() > 2048) return bad;
  if (s.version.size() > 128) return bad;
  // The digest is optional, but when present it must be exactly 64 hex digits of either case,
  // whatever the kind.
  if (s.sha256) {
    if (s.sha256->size() != 64) return bad;
    for (char c : *s.sha256)
      if (!is_hex_digit(c)) return bad;
  }
  if (s.kind == "file" && !s.sha256) return bad;
  return kOk;
}

base::Status validate_camera_position(const CameraPosition& p) {
  // NaN and infinities fail isfinite. -0.0 passes because -0.0 >= 0 holds. Both 0 and 100 are
  // inclusive.
  auto ok = [](double v) { return std::isfinite(v) && v >= 0 && v <= 100; };
  if (!ok(p.xPercent) || !ok(p.yPercent)) return base::err("Invalid camera position");
  return kOk;
}

base::Status validate_defect_point(const DefectPoint& p, double start, double end) {
  // The defect's interval widened by 0.001 on each side; with start 2 and end 5, times from 1.999
  // to 5.001 pass. A NaN x or y fails its comparisons and is refused.
  const double low = start + (-0.001);
  const double high = end + 0.001;
  const bool ok = std::isfinite(p.time) && p.time >= low && p.time <= high && p.x >= 0 && p.x <= 1 && p.y >= 0 &&
                  p.y <= 1;
  if (!ok) return base::err("Invalid defect point");
  return kOk;
}

base::Status validate_review(const Review& r) {
  const base::Status bad = base::err("Invalid annotation");
  if (!one_of(r.verdict, {"clean", "defect", "exclude", "uncertain"})) return bad;
  // !(duration > 0) refuses 0 and -0.0 and lets a subnormal through. 604800 itself is accepted.
  if (!std::isfinite(r.duration) || !(r.duration > 0) || r.duration > 604800) return bad;
  if (r.note.size() > 8000 || r.printerModel.size() > 256 || r.material.size() > 256 || r.camera.size() > 512)
    return bad;
  if (r.defects.size() > 200) return bad;
  // Comparing the two bools means a "defect" verdict needs at least one defect, and every other
  // verdict needs none.
  if ((r.verdict == "defect") == r.defects.empty()) return bad;
  if (r.cameraPosition) {
    auto c = validate_camera_position(*r.cameraPosition);
    if (!c) return c;
  }
  for (const Defect& d : r.defects) {
    // !(start < 0) admits -0.0, and isfinite has already excluded NaN. The end may exceed the
    // duration by at most 0.001.
    const bool interval = std::isfinite(d.start) && std::isfinite(d.end) && !(d.start < 0) && d.start < d.end &&
                          d.end <= r.duration + 0.001;
    if (!interval) return base::err("Invalid defect interval");
    // An unknown kind reports the same message as a bad interval.
    if (!one_of(d.kind, {"blob", "other", "adhesion", "spaghetti", "stringing", "layer_shift", "under_extrusion"}))
      return base::err("Invalid defect interval");
    if (d.point) {
      auto p = validate_defect_point(*d.point, d.start, d.end);
      if (!p) return p;
    }
  }
  return kOk;
}

base::Status validate_printer_profile(const PrinterProfile& p) {
  if (p.printerModel.size() > 256 || p.camera.size() > 512) return base::err("Invalid printer profile");
  // A camera-position failure comes back with its own message, not "Invalid printer profile".
  if (p.cameraPosition) return validate_camera_position(*p.cameraPosition);
  return kOk;
}

base::Status check_printer_identity(std::string_view printer_id) {
  // Any id over 512 bytes skips the scan and gets the error. An empty id has nothing to scan, so
  // it gets the error too. The first code point that is not white space returns success.
  if (printer_id.size() <= 512) {
    for (std::size_t i = 0; i < printer_id.size();)
      if (!base::is_unicode_white_space(next_code_point(printer_id, i))) return kOk;
  }
  return base::err("Invalid printer identity");
}

}  // namespace korvane::velquist
