/*
 * Implements the host's window and desktop interfaces over GTK 3 and WebKitGTK. Each GtkHostWindow
 * holds weak pointers to its GtkWindow and web view, so every method first checks they still exist
 * and otherwise returns a "window was closed" error. GTK reports sizes and positions in logical
 * units; each is multiplied by the widget's or monitor's integer scale factor to give physical
 * pixels. GtkDesktop asks its lookup function for the current windows on every call and skips
 * those GTK has already destroyed; monitor queries go through the default display.
 */
#include "shell/gtk/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>

namespace korvane::shell::gtk {

namespace {

base::Error gone() { return base::err("the window was closed"); }

// Scales geometry and work area by the monitor's factor: 1920x1080 at (1920,0) with scale 2 gives
// 3840x2160 at (3840,0). The name stays empty when GDK reports no model.
Monitor monitor_record(GdkMonitor* m) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(m);
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  out.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  out.position = {g.x * scale, g.y * scale};
  out.work_area_size = {static_cast<std::uint32_t>(w.width * scale), static_cast<std::uint32_t>(w.height * scale)};
  out.work_area_position = {w.x * scale, w.y * scale};
  out.scale_factor = scale;
  return out;
}

// Null when there is no display or seat; callers turn that into a "no pointer device" error.
GdkDevice* pointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace

GtkHostWindow::GtkHostWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {
  // GObject sets these members to null when the object is finalized, which is what every null
  // check in this class relies on.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

GtkHostWindow::~GtkHostWindow() {
  // Removing the weak pointers keeps GObject from writing into this object after it is gone;
  // skipped for objects GTK has already cleared.
  if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

base::Status GtkHostWindow::minimize() {
  if (!window_) return gone();
  gtk_window_iconify(window_);
  return {};
}

base::Status GtkHostWindow::unminimize() {
  if (!window_) return gone();
  gtk_window_deiconify(window_);
  return {};
}

base::Status GtkHostWindow::show() {
  if (!window_) return gone();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

base::Status GtkHostWindow::set_focus() {
  if (!window_) return gone();
  // Presenting raises and activates the window; the view then takes focus so keyboard input
  // reaches the page.
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

base::Status GtkHostWindow::close() {
  if (!window_) return gone();
  gtk_window_close(window_);
  return {};
}

base::Status GtkHostWindow::toggle_maximize() {
  if (!window_) return gone();
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
  return {};
}

base::Status GtkHostWindow::start_dragging() {
  if (!window_) return gone();
  GdkDevice* device = pointer();
  if (!device) return base::err("no pointer device");
  gint x = 0, y = 0;
  // The pointer's position in root-window coordinates, where the move starts from.
  gdk_device_get_position(device, nullptr, &x, &y);
  guint32 time = GDK_CURRENT_TIME;
  int button = 1;
  // The button and timestamp come from the event being handled when there is one, else button 1
  // and the current time; the event is a copy and is freed here.
  if (GdkEvent* event = gtk_get_current_event()) {
    time = gdk_event_get_time(event);
    guint b = 0;
    if (gdk_event_get_button(event, &b)) button = static_cast<int>(b);
    gdk_event_free(event);
  }
  gtk_window_begin_move_drag(window_, button, x, y, time);
  return {};
}

base::Status GtkHostWindow::set_decorations(bool decorated) {
  if (!window_) return gone();
  gtk_window_set_decorated(window_, decorated);
  return {};
}

base::Result<std::string> GtkHostWindow::title() const {
  if (!window_) return gone();
  const char* t = gtk_window_get_title(window_);
  // A window without a title answers an empty string.
  return std::string(t ? t : "");
}

base::Result<PhysicalSize> GtkHostWindow::inner_size() const {
  if (!window_) return gone();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // 800x600 logical at scale 2 gives 1600x1200.
  return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

base::Result<PhysicalSize> GtkHostWindow::outer_size() const {
  if (!window_) return gone();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realized there is no GdkWindow, so the frame size falls back to the inner
  // size.
  if (!gw) return inner_size();
  GdkRectangle r{};
  // Frame extents include the decorations drawn around the client area.
  gdk_window_get_frame_extents(gw, &r);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
}

base::Result<PhysicalPosition> GtkHostWindow::inner_position() const {
  if (!window_) return gone();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // An unrealized window answers (0,0) rather than an error.
  if (!gw) return PhysicalPosition{};
  int x = 0, y = 0;
  // The client area's origin on the root window, unlike the frame extents used by outer_position.
  gdk_window_get_origin(gw, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalPosition{x * s, y * s};
}

base::Result<PhysicalPosition> GtkHostWindow::outer_position() const {
  if (!window_) return gone();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return PhysicalPosition{};
  GdkRectangle r{};
  gdk_window_get_frame_extents(gw, &r);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalPosition{r.x * s, r.y * s};
}

base::Result<double> GtkHostWindow::scale_factor() const {
  if (!window_) return gone();
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

base::Result<WindowState> GtkHostWindow::state() const {
  if (!window_) return gone();
  WindowState st;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // With no GdkWindow the flags are zero, so always-on-top, fullscreen and minimized read false.
  GdkWindowState flags = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  st.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
  st.closable = gtk_window_get_deletable(window_);
  st.decorated = gtk_window_get_decorated(window_);
  st.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window_));
  st.focused = gtk_window_is_active(window_);
  st.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  st.resizable = gtk_window_get_resizable(window_);
  // GTK has no switches of their own for these two; they follow resizing and the frame.
  st.maximizable = st.resizable;
  st.minimizable = true;
  st.maximized = gtk_window_is_maximized(window_);
  st.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
  st.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  return st;
}

base::Result<std::optional<Theme>> GtkHostWindow::theme() const {
  if (!window_) return gone();
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::optional<Theme>{};
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  for (auto& c : theme_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The dark preference wins; otherwise a theme name containing "dark" in any case, such as
  // "Some-Dark", also counts as dark.
  if (prefer_dark || theme_name.find("dark") != std::string::npos) return std::optional<Theme>(Theme::Dark);
  // No dark preference and no theme name: no theme is reported; any other name counts as light.
  if (theme_name.empty()) return std::optional<Theme>{};
  return std::optional<Theme>(Theme::Light);
}

base::Result<std::optional<Monitor>> GtkHostWindow::current_monitor() const {
  if (!window_) return gone();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  // No monitor is reported while the window is unrealized or GDK finds none for it.
  if (!gw) return std::optional<Monitor>{};
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_record(m));
}

base::Result<PhysicalPosition> GtkHostWindow::webview_position() const {
  if (!window_ || !view_) return gone();
  GtkAllocation a{};
  // The allocation is the view's rectangle inside the window, in logical units; both window and
  // view must still exist.
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  return PhysicalPosition{a.x * s, a.y * s};
}

base::Result<PhysicalSize> GtkHostWindow::webview_size() const {
  if (!window_ || !view_) return gone();
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  return PhysicalSize{static_cast<std::uint32_t>(a.width * s), static_cast<std::uint32_t>(a.height * s)};
}

base::Status GtkHostWindow::toggle_devtools() {
  if (!view_) return gone();
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The inspector is only reachable when the view's developer extras setting is on.
  if (!webkit_settings_get_enable_developer_extras(settings))
    return base::err("devtools are not enabled in this build");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The inspector has a web view of its own only while it is open, so its presence decides between
  // closing and showing.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return {};
}

std::shared_ptr<Window> GtkDesktop::window(std::string_view label) {
  // The first live window with the label wins; a destroyed one is treated as absent.
  for (auto& w : windows_())
    if (w->label() == label && w->gtk_window()) return w;
  return nullptr;
}

std::vector<std::string> GtkDesktop::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : windows_())
    if (w->gtk_window()) out.push_back(w->label());
  return out;
}

base::Result<std::vector<Monitor>> GtkDesktop::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return base::err("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_record(m));
  return out;
}

base::Result<std::optional<Monitor>> GtkDesktop::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return base::err("no display");
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_record(m));
}

base::Result<std::optional<Monitor>> GtkDesktop::monitor_from_point(double x, double y) const {
  auto all = monitors();
  if (!all.ok()) return std::move(all).take_error();
  for (auto& m : *all) {
    // Ranges are half-open in physical pixels: with a monitor at x 0 and width 3840, x 3840 falls
    // outside it. The first matching monitor wins.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
        y < m.position.y + double(m.size.height))
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>{};
}

base::Result<PhysicalPosition> GtkDesktop::cursor_position() const {
  GdkDevice* device = pointer();
  if (!device) return base::err("no pointer device");
  GdkScreen* screen = nullptr;
  gint x = 0, y = 0;
  gdk_device_get_position(device, &screen, &x, &y);
  int scale = 1;
  if (GdkDisplay* display = gdk_display_get_default())
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) scale = gdk_monitor_get_scale_factor(m);
  return PhysicalPosition{x * scale, y * scale};
}

}  // namespace korvane::shell::gtk
