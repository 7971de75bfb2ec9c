// Reads arbitrary JSON as a label sheet and renders what reads.
#include "label_pdf/label_doc.h"
#include "label_pdf/render.h"
#include "report_pdf/document_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::hub;
  return report_pdf::fuzz_document(data, size, label_pdf::label_sheet_doc_from_value, label_pdf::render_label_sheet_pdf);
}
