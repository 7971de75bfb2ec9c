// Reads arbitrary JSON as a report and renders what reads.
#include "report_pdf/document_fuzz.h"
#include "report_pdf/render.h"
#include "report_pdf/report_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::hub;
  return report_pdf::fuzz_document(data, size, report_pdf::report_doc_from_value, report_pdf::render_report_pdf);
}
