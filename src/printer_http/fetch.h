#pragma once
// The printer fetch proxy: the front end's requests to printer hosts, small replies whole,
// larger ones read in pieces, and cancel.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "printer_http/client.h"
#include "printer_http/frames.h"
#include "printer_http/state.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::printer_http {

inline constexpr std::size_t kWholeReplyLimit = 262144;
inline constexpr std::size_t kReadGather = 1048576;

// The answer of printer_fetch: a reply frame.
asio::awaitable<base::Result<Bytes>> printer_fetch(std::shared_ptr<PrinterHttp> http, shell::Body body,
                                                   std::string page_url);
// The next piece of a streamed body followed by 1 (the body ended) or 0.
asio::awaitable<base::Result<Bytes>> printer_fetch_read(std::shared_ptr<PrinterHttp> http, std::string id);
void printer_fetch_cancel(PrinterHttp& http, const std::string& id);

// The Origin a request from the page at `page_url` carries: the page's origin; for a page of
// the shell's own (non-web) scheme that scheme and "://localhost"; nothing without a page URL.
std::optional<std::string> webview_origin(std::string_view page_url);

// Filters and checks the front end's headers and builds the request. "Invalid method: {}",
// "Invalid header name: {}", "Invalid value for header {}", "Invalid webview origin: {}".
base::Result<Request> build_printer_request(const FetchMeta& meta, const base::Url& url, std::string body,
                                            const std::optional<std::string>& origin);

}  // namespace korvane::hub::printer_http
