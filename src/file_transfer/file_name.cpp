#include "file_transfer/file_name.h"

#include "base/url_text.h"
#include "base/utf8.h"
#include "report_print/save_dialog.h"

namespace korvane::hub::transfer {

bool is_plain_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string download_file_name(std::optional<std::string_view> name) {
  if (!name) return "download";
  // The dialog's own rule: "download" for an empty or ".."-ending name.
  return report_print::proposed_save_name(base::utf8_lossy(base::url_text::percent_decode(*name)));
}

}  // namespace korvane::hub::transfer
