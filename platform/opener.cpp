/*
 * Implements the opener with GIO. A path is first turned into a file URI and then goes the same
 * way as any URI, and each GIO failure becomes an error carrying GIO's message.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace korvane::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of raw and frees it on return; a null error or one without a message gives a
// fixed text.
base::Error from_gerror(GError* raw) {
  ErrorPtr error(raw);
  return base::err(error && error->message ? error->message : "unknown GIO error");
}

class GioOpener final : public Opener {
 public:
  base::Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return from_gerror(error);
    return {};
  }

  base::Status open_path(const std::filesystem::path& p) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &error);
    if (uri == nullptr) return from_gerror(error);
    auto status = open_uri(uri);
    g_free(uri);
    return status;
  }

  bool has_default_handler(const std::string& scheme) override {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (app == nullptr) return false;
    g_object_unref(app);
    return true;
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace korvane::platform
