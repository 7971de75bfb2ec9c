// Loaded by WebKit into the web process. Large raw replies reach the page here as a sealed
// memory file passed with a user message, read straight into a Uint8Array for the page's client,
// so the bytes never go through the network stack. Only the top frame of our own page (the origin the shell passes at start-up) gets them.
#include <cerrno>
#include <cstdint>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

namespace {

// The shell's names (shell/gtk/ipc.h).
constexpr const char* kRawMessage = "korvane-raw-reply";
constexpr const char* kHelloMessage = "korvane-page-extension";
constexpr const char* kTakeFunction = "__korvane_take_raw";

std::string page_prefix;  // "<origin>/"

constexpr const char* kContextKey = "korvane-main-frame-context";

bool own_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return uri && std::string_view(uri).substr(0, page_prefix.size()) == page_prefix;
}

// The top frame's script context of each new document, kept on its page.
void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame), g_object_unref);
}

// Faulting in the new array's pages is most of what the copy costs; with large pages one fault
// covers 512 small ones. Only whole large pages inside the array are advised; it is a hint, which
// the system may ignore.
void prefer_large_pages(char* data, gsize size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

bool copy_out(int fd, char* data, gsize size) {
  prefer_large_pages(data, size);
  gsize at = 0;
  while (at < size) {
    ssize_t n = pread(fd, data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<gsize>(n);
  }
  return true;
}

// Reads the file into a new Uint8Array of the page: array buffers over outside memory are not
// allowed in the web process, so this one copy stays.
void take(WebKitWebPage* page, guint64 token, int fd) {
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  struct stat st {};
  if (!js || !own_page(page) || fstat(fd, &st) != 0 || st.st_size < 0) return;
  JSCValue* fn = jsc_context_get_value(js, kTakeFunction);
  if (!jsc_value_is_function(fn)) {
    g_object_unref(fn);
    return;
  }
  const auto size = static_cast<gsize>(st.st_size);
  JSCValue* bytes = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(bytes, &length));
  if (data && length == size && copy_out(fd, data, size)) {
    JSCValue* result = jsc_value_function_call(fn, G_TYPE_DOUBLE, static_cast<double>(token), JSC_TYPE_VALUE, bytes,
                                               G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  g_object_unref(bytes);
  g_object_unref(fn);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kRawMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  guint64 token = 0;
  g_variant_get(params, "(t)", &token);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  take(page, token, fd);
  close(fd);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  // Tells the shell this page can take replies this way.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kHelloMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  page_prefix = std::string(g_variant_get_string(data, nullptr)) + "/";
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
