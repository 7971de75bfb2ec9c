#include "harness/test_plugin.h"

#include "lib/raw_body.h"
#include "shell/runtime/args.h"

namespace korvane::harness {

bool TestPlugin::handle(shell::App&, shell::Invoke& call, std::string_view command) {
  if (command == "raw_echo") {
    // The body as the raw-body reader sees it, and the header a raw-body command would read.
    auto bytes = hub::read_raw_body(call.body);
    if (!bytes.ok()) call.resolver.reject(bytes.error());
    else call.resolver.resolve(shell::Json{{"bytes", *bytes}, {"id", call.headers.get("Printer-Upload-Id").value_or("")}});
    return true;
  }
  if (command == "read_unsigned") {
    auto size = shell::Args(call).u64("size");
    if (!size.ok()) call.resolver.reject(size.error());
    else call.resolver.resolve(*size);
    return true;
  }
  return false;
}

}  // namespace korvane::harness
