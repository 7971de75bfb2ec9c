// Printer profiles: the annotation store's revision files, lock and folder naming, applied to
// one profile per account and printer.
#include <limits>

#include "velquist-labels/newest_revision.h"
#include "velquist-labels/revision_files.h"
#include "velquist-labels/store.h"
#include "velquist-labels/store_guard.h"
#include "velquist-labels/validation.h"

namespace korvane::velquist {

namespace fs = std::filesystem;

namespace {

// Reads the folder's newest revision file with the strict profile parser and runs the same profile
// check a save runs. The schema text is the refusal the tests show for a stored schema other than
// 1.
base::Result<Newest<SavedPrinterProfile>> newest_profile(const fs::path& folder) {
  return newest_revision<SavedPrinterProfile>(
      folder, parse_stored_profile, "Unsupported printer profile schema",
      [](const SavedPrinterProfile& p) { return validate_printer_profile(p.profile); });
}

}  // namespace

// The sign-in check comes first, so an empty account key is reported even when the printer id is
// also bad. Both ids become hex folder names through sha256_hex, so no caller text is used as a
// path name.
base::Result<fs::path> VelquistStore::profile_dir(std::string_view account_key, std::string_view printer_id) const {
  if (account_key.empty()) return base::err("Sign in to save annotations");
  if (auto ok = check_printer_identity(printer_id); !ok) return std::move(ok).take_error();
  // Named from the id as given: "p1" and "p1 " are two printers.
  return root_ / "printer-profiles" / sha256_hex(account_key) / sha256_hex(printer_id);
}

// Returns an empty optional when the folder holds no profile. A newest file that fails to read or
// check is an error, and the tests show load does not fall back to an older revision.
base::Result<std::optional<SavedPrinterProfile>> VelquistStore::profile_load(std::string_view account_key,
                                                                             std::string_view printer_id) {
  Guard guard(*this);
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  auto folder = profile_dir(account_key, printer_id);
  if (!folder) return std::move(folder).take_error();
  auto newest = newest_profile(*folder);
  if (!newest) return std::move(newest).take_error();
  if (newest->invalid) return base::err(*newest->invalid);
  return std::move(newest->record);
}

base::Result<SavedPrinterProfile> VelquistStore::profile_save(std::string_view account_key,
                                                              std::string_view printer_id,
                                                              const PrinterProfile& profile,
                                                              std::uint64_t expected_revision) {
  // Checked before the guard or the disk is touched, so a refused profile creates no folders.
  if (auto ok = validate_printer_profile(profile); !ok) return std::move(ok).take_error();
  Guard guard(*this);
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  auto folder = profile_dir(account_key, printer_id);
  if (!folder) return std::move(folder).take_error();
  auto newest = newest_profile(*folder);
  if (!newest) return std::move(newest).take_error();
  const auto current = current_revision(*newest, expected_revision);
  // As the tests show, a newest file that fails its read or check blocks the save unless
  // expected_revision names that file's revision. An unsupported schema blocks it either way.
  if (!current) return base::err(*newest->invalid);
  // A first save passes 0, and each later save passes the revision it loaded. After revision 1,
  // passing 0 again is this conflict.
  if (expected_revision != *current) return base::err("CONFLICT: printer profile changed; reopen the recording");
  // Names that were not read as profiles still count. A link named 1 with nothing readable gives
  // current 0, base 1 and a new file 2.
  const std::uint64_t base_revision = std::max(*current, newest->highest_name);
  // The next revision would not fit in 64 bits.
  if (base_revision == std::numeric_limits<std::uint64_t>::max()) return base::err("Revision overflow");

  SavedPrinterProfile record;
  record.schema = 1;
  record.profile = profile;
  record.revision = base_revision + 1;
  // A taken name at the link step answers the annotation conflict text, as for annotations.
  if (auto written = write_revision_file(*folder, record.revision, stored_record_text(record)); !written)
    return std::move(written).take_error();
  return record;
}

}  // namespace korvane::velquist
