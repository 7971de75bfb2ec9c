#pragma once
// The fuzz step of the document readers: arbitrary JSON is read as a document and what reads is
// rendered; every document gets a message or a PDF, never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "report_pdf/report_doc.h"

namespace korvane::hub::report_pdf {

template <typename Read, typename Render>
int fuzz_document(const std::uint8_t* data, std::size_t size, Read read, Render render) {
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  auto value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto doc = read(value);
  if (!doc.ok()) {
    check(!doc.error().empty());
    return 0;
  }
  auto pdf = render(*doc);
  if (pdf.ok()) check(pdf->starts_with("%PDF-1.7"));
  else check(!pdf.error().empty());
  return 0;
}

}  // namespace korvane::hub::report_pdf
