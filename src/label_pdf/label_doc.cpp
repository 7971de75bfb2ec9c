/*
 * Turns the JSON sent as save_label_sheet's doc into a LabelSheetDoc through report_pdf's
 * table-driven record reader. Each record type has a static array of Field descriptors, built
 * once, that maps a JSON key to a member. A list field names the reader applied to each element,
 * so pages lead to read_page and from there to read_rect and read_text_line.
 */
#include "label_pdf/label_doc.h"

namespace korvane::hub::label_pdf {

namespace {

using report_pdf::f32_field;
using report_pdf::Field;
using report_pdf::Json;
using report_pdf::list_field;
using report_pdf::read_record;
using report_pdf::text_field;

base::Result<MmRect> read_rect(const Json& v) {
  static const std::array<Field<MmRect>, 4> fields{f32_field("x", &MmRect::x), f32_field("y", &MmRect::y),
                                                   f32_field("w", &MmRect::w), f32_field("h", &MmRect::h)};
  return read_record(v, "MmRect", fields);
}

base::Result<MmText> read_text_line(const Json& v) {
  // The JSON keys are camelCase while the members are not, so "sizePt" lands in size_pt.
  static const std::array<Field<MmText>, 4> fields{f32_field("x", &MmText::x), f32_field("baseline", &MmText::baseline),
                                                   f32_field("sizePt", &MmText::size_pt), text_field("text", &MmText::text)};
  return read_record(v, "MmText", fields);
}

base::Result<LabelPage> read_page(const Json& v) {
  static const std::array<Field<LabelPage>, 2> fields{list_field("rects", &LabelPage::rects, &read_rect),
                                                      list_field("texts", &LabelPage::texts, &read_text_line)};
  return read_record(v, "LabelPage", fields);
}

}  // namespace

base::Result<LabelSheetDoc> label_sheet_doc_from_value(const Json& value) {
  static const std::array<Field<LabelSheetDoc>, 3> fields{
      f32_field("pageWidthMm", &LabelSheetDoc::page_width_mm), f32_field("pageHeightMm", &LabelSheetDoc::page_height_mm),
      list_field("pages", &LabelSheetDoc::pages, &read_page)};
  return read_record(value, "LabelSheetDoc", fields);
}

}  // namespace korvane::hub::label_pdf
