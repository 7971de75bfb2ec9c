/*
 * Builds a ReportDoc from a parsed JSON value by handing read_record a table of named field
 * readers for each record type. List fields run the per-element readers below, so reading a page
 * pulls in the text, rule and placement readers. The tables are function-local statics, built on
 * first use and shared by later calls. Only the image format has a hand-written reader, which
 * accepts either a bare name or a one-key map whose value is null. A failure comes back as the
 * message of the first reader that fails.
 */
#include "report_pdf/report_doc.h"

namespace korvane::hub::report_pdf {

namespace {

base::Result<ReportText> read_text_line(const Json& v) {
  static const std::array<Field<ReportText>, 5> fields{
      f32_field("x", &ReportText::x),       f32_field("baseline", &ReportText::baseline),
      f32_field("sizePt", &ReportText::size_pt), text_field("text", &ReportText::text),
      f32_field("gray", &ReportText::gray)};
  return read_record(v, "ReportText", fields);
}

base::Result<ReportRule> read_rule(const Json& v) {
  // The table order is also the element order of the array form: in the tests, the rule
  // [1,2,3,4,0.2,1] reads as x1 1, y1 2, x2 3, y2 4, widthMm 0.2 and gray 1.
  static const std::array<Field<ReportRule>, 6> fields{
      f32_field("x1", &ReportRule::x1), f32_field("y1", &ReportRule::y1),
      f32_field("x2", &ReportRule::x2), f32_field("y2", &ReportRule::y2),
      f32_field("widthMm", &ReportRule::width_mm), f32_field("gray", &ReportRule::gray)};
  return read_record(v, "ReportRule", fields);
}

base::Result<ImagePlacement> read_placement(const Json& v) {
  static const std::array<Field<ImagePlacement>, 5> fields{
      f32_field("x", &ImagePlacement::x), f32_field("y", &ImagePlacement::y),
      f32_field("w", &ImagePlacement::w), f32_field("h", &ImagePlacement::h),
      Field<ImagePlacement>{"ref", [](const Json& item, ImagePlacement& out) -> base::Status {
                              // The ref goes through read_index rather than the f32 reader, so it
                              // stays an exact unsigned integer: 18446744073709551615 reads, while
                              // 0.0, -1 and "0" fail.
                              auto r = read_index(item);
                              if (!r.ok()) return std::move(r).take_error();
                              out.ref = *r;
                              return {};
                            }}};
  return read_record(v, "ImagePlacement", fields);
}

base::Result<ReportImage> read_image(const Json& v) {
  static const std::array<Field<ReportImage>, 2> fields{
      Field<ReportImage>{"format", [](const Json& item, ReportImage& out) -> base::Status {
                           auto r = read_image_format(item);
                           if (!r.ok()) return std::move(r).take_error();
                           out.format = *r;
                           return {};
                         }},
      text_field("base64", &ReportImage::base64)};
  return read_record(v, "ReportImage", fields);
}

base::Result<ReportPage> read_page(const Json& v) {
  // The array form takes the three lists in this order (texts, rules, images), which is not the
  // order a page is drawn in.
  static const std::array<Field<ReportPage>, 3> fields{list_field("texts", &ReportPage::texts, &read_text_line),
                                                       list_field("rules", &ReportPage::rules, &read_rule),
                                                       list_field("images", &ReportPage::images, &read_placement)};
  return read_record(v, "ReportPage", fields);
}

base::Result<ImageFormat> format_named(std::string_view name) {
  // Names must match exactly, so "PNG" and "jpg" both fall through to the fault.
  if (name == "png") return ImageFormat::Png;
  if (name == "jpeg") return ImageFormat::Jpeg;
  return base::err(fmt::format("unknown variant `{}`, expected `png` or `jpeg`", name));
}

}  // namespace

base::Result<ImageFormat> read_image_format(const Json& value) {
  if (value.is_string()) return format_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The key count is checked before the name, so {} and {"png":null,"jpeg":null} both fail here.
    if (value.size() != 1)
      return base::err(fmt::format("invalid value: {}, expected map with a single key", base::json::describe(value)));
    auto it = value.begin();
    auto format = format_named(it.key());
    if (!format.ok()) return format;
    // The name is checked before the value, so {"gif":1} reports the unknown variant while
    // {"png":1} reports the non-null value.
    if (!it->is_null()) return base::err(base::json::type_mismatch(*it, "unit variant"));
    return format;
  }
  return base::err(base::json::type_mismatch(value, "enum ImageFormat"));
}

base::Result<ReportDoc> report_doc_from_value(const Json& value) {
  static const std::array<Field<ReportDoc>, 4> fields{
      f32_field("pageWidthMm", &ReportDoc::page_width_mm), f32_field("pageHeightMm", &ReportDoc::page_height_mm),
      list_field("pages", &ReportDoc::pages, &read_page), list_field("images", &ReportDoc::images, &read_image)};
  return read_record(value, "ReportDoc", fields);
}

}  // namespace korvane::hub::report_pdf
