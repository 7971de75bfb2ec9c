/*
 * Renders a label sheet to PDF and hands the result to the shared report saver. The document is
 * moved into a job that render_blocking runs on the app's blocking pool. The rendered result,
 * success or failure alike, then goes to save_rendered_pdf along with the label texts and the
 * suggested name.
 */
#include "label_pdf/commands.h"

#include "label_pdf/render.h"
#include "report_pdf/commands.h"

namespace korvane::hub::label_pdf {

namespace {

// Filled in report_pdf::SaveTexts member order, with the label default name first and kTarget
// last.
constexpr report_pdf::SaveTexts kLabelTexts{
    kDefaultLabelName,
    "The label PDF could not be saved: {}",
    "PDF этикеток сохранён в {}, но не открылся: {}",
    "PDF этикеток: {}",
    kTarget,
};

}  // namespace

boost::asio::awaitable<base::Result<std::optional<std::string>>> save_label_sheet(shell::App& app,
                                                                                  platform::Opener& opener,
                                                                                  LabelSheetDoc doc,
                                                                                  std::string suggested_name) {
  std::function<base::Result<std::string>()> job = [doc = std::move(doc)] { return render_label_sheet_pdf(doc); };
  auto rendered = co_await report_pdf::render_blocking(app.runtime(), std::move(job),
                                                       "The label PDF could not be rendered: {}");
  co_return co_await report_pdf::save_rendered_pdf(app, opener, std::move(rendered), std::move(suggested_name),
                                                   kLabelTexts);
}

}  // namespace korvane::hub::label_pdf
