/*
 * Shows native GTK open and save choosers and sends desktop notifications through GIO. Each
 * chooser gets its filters and default path, is shown as modal, and reports back through a heap
 * job attached to its response signal. The handler takes ownership of the job, reads the choice,
 * releases the dialog, and then calls the callback. A cancel gives an empty result.
 */
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <system_error>

namespace korvane::shell::gtk {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes a case-insensitive glob, so "png" gives "*.[pP][nN][gG]".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Splits a default path into a folder to start in and a file name to propose.
void apply_default_path(GtkFileChooser* chooser, const std::filesystem::path& p, bool saving) {
  std::error_code ec;
  // An existing folder is only opened and no name is proposed. Otherwise the parent folder, when
  // it exists, becomes the starting folder.
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  auto folder = p.parent_path();
  if (!folder.empty() && std::filesystem::is_directory(folder, ec))
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // Saving proposes the file name even when the file does not exist yet. Opening selects the path
  // in advance only when it exists.
  if (saving && !p.filename().empty())
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (!saving && std::filesystem::exists(p, ec))
    gtk_file_chooser_set_filename(chooser, p.c_str());
}

struct OpenJob {
  Dialogs::OpenDone done;
};
struct SaveJob {
  Dialogs::SaveDone done;
};

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> out;
  // GTK hands over a list of newly allocated strings. Each one is copied into a path and freed,
  // and then the list itself is freed.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it; it = it->next) {
    out.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  return out;
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Holding the job in a unique_ptr frees it when the handler returns.
  std::unique_ptr<OpenJob> job(static_cast<OpenJob*>(data));
  std::vector<std::filesystem::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  job->done(std::move(paths));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveJob> job(static_cast<SaveJob*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A null filename on accept leaves the result empty, the same as a cancel.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  job->done(std::move(path));
}

}  // namespace

// Letters become a class of both cases. Glob metacharacters are bracketed so they match literally,
// so "a?" gives "*.[aA][?]". The cast to unsigned char keeps bytes above 127 valid input for
// isalpha.
std::string extension_glob(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void GtkDialogs::open(const std::string& parent, OpenDialogOptions options, OpenDone done) {
  GtkWindow* owner = parent_(parent);
  auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title ? options.title->c_str() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, owner, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options.filters);
  if (options.default_path) apply_default_path(chooser, *options.default_path, false);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), new OpenJob{std::move(done)});
  // The answer arrives through the main loop, after this returns.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::save(const std::string& parent, SaveDialogOptions options, SaveDone done) {
  GtkWindow* owner = parent_(parent);
  const char* title = options.title ? options.title->c_str() : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK asks before replacing an existing file, so such a path reaches the callback only after the
  // user confirms.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path) apply_default_path(chooser, *options.default_path, true);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new SaveJob{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

base::Status GioNotifications::show(const Notification& n) {
  // Without a GApplication there is nothing to send through, so this fails before building
  // anything.
  if (!app_) return base::err("no application to send notifications from");
  GNotification* notification = g_notification_new(n.title.c_str());
  if (n.body) g_notification_set_body(notification, n.body->c_str());
  if (n.icon && !n.icon->empty()) {
    GIcon* icon = nullptr;
    // A value that starts with '/' is read as a file path. Any other non-empty value is looked up
    // as a theme icon name.
    if ((*n.icon)[0] == '/') {
      GFile* file = g_file_new_for_path(n.icon->c_str());
      icon = g_file_icon_new(file);
      g_object_unref(file);
    } else {
      icon = g_themed_icon_new(n.icon->c_str());
    }
    g_notification_set_icon(notification, icon);
    // g_notification_set_icon keeps its own reference to the icon, so this reference is dropped.
    g_object_unref(icon);
  }
  // A null id sends the notification without an identifier, so it cannot later be withdrawn by id.
  g_application_send_notification(app_, nullptr, notification);
  g_object_unref(notification);
  return {};
}

}  // namespace korvane::shell::gtk
