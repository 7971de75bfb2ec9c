// Reads arbitrary JSON as a label sheet and renders what reads: every document gets a message or
// a PDF, never an abort.
#include <cstdint>
#include <cstdlib>

#include "label_pdf/label_doc.h"
#include "label_pdf/render.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = korvane::hub::report_pdf::Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto doc = korvane::hub::label_pdf::label_sheet_doc_from_value(value);
  if (!doc.ok()) {
    check(!doc.error().empty());
    return 0;
  }
  auto pdf = korvane::hub::label_pdf::render_label_sheet_pdf(*doc);
  if (pdf.ok()) check(pdf->starts_with("%PDF-1.7"));
  else check(!pdf.error().empty());
  return 0;
}
