/*
 * Closes a page or the whole file. Any failure the writer reports is turned into the caller's own
 * message by putting the writer's text into the "{}" of `failed`.
 */
#include "report_pdf/document_pages.h"

#include <fmt/format.h>

namespace korvane::hub::report_pdf {

base::Status end_written_page(PdfDocument& pdf, std::string_view failed) {
  pdf.end_page();
  // cairo's status stays failed once set, so this reports any drawing error on this page or an
  // earlier one.
  if (auto st = pdf.status(); !st.ok()) return base::err(fmt::format(fmt::runtime(failed), st.error()));
  return {};
}

base::Result<std::string> finish_written(PdfDocument& pdf, std::string_view failed) {
  auto bytes = pdf.finish();
  if (!bytes.ok()) return base::err(fmt::format(fmt::runtime(failed), bytes.error()));
  return bytes;
}

}  // namespace korvane::hub::report_pdf
