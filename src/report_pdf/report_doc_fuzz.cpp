// Reads arbitrary JSON as a report and renders what reads: the reader and the renderer's
// validation must answer a message for every document, never abort.
#include <cstdint>
#include <cstdlib>

#include "report_pdf/render.h"
#include "report_pdf/report_doc.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = korvane::hub::report_pdf::Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto doc = korvane::hub::report_pdf::report_doc_from_value(value);
  if (!doc.ok()) {
    check(!doc.error().empty());
    return 0;
  }
  auto pdf = korvane::hub::report_pdf::render_report_pdf(*doc);
  if (pdf.ok()) check(pdf->starts_with("%PDF-1.7"));
  else check(!pdf.error().empty());
  return 0;
}
