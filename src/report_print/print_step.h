#pragma once
// The printing step of a rendered report: a new print file in the cache folder, opened with the
// default PDF application. No printer is driven: the user prints from that application.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/opener.h"

namespace korvane::hub::report_print {

// Creates the cache folder (with its parents), prunes it to five older print files, writes the
// new one and opens it. Failures: "No cache folder for the report: {}", "The report folder could
// not be created: {}", "The report could not be written for printing: {}", "The report could not
// be opened for printing: {}" (the file then stays in the folder).
boost::asio::awaitable<base::Status> print_pdf_file(base::Runtime& runtime, platform::Opener& opener,
                                                    base::Result<std::filesystem::path> cache_folder,
                                                    const base::Clock& clock, std::string bytes);

}  // namespace korvane::hub::report_print
