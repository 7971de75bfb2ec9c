#pragma once
// save_label_sheet: render the sheet, ask where, write, open, answer the path.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "label_pdf/label_doc.h"
#include "platform/opener.h"
#include "shell/runtime/app.h"

namespace korvane::hub::label_pdf {

inline constexpr const char* kTarget = "korvane_hub_lib::label_pdf";
inline constexpr const char* kDefaultLabelName = "spool-labels.pdf";

// The saved path; nothing when the user cancelled the dialog; else the failure (logged at Warn).
boost::asio::awaitable<base::Result<std::optional<std::string>>> save_label_sheet(shell::App& app,
                                                                                  platform::Opener& opener,
                                                                                  LabelSheetDoc doc,
                                                                                  std::string suggested_name);

}  // namespace korvane::hub::label_pdf
