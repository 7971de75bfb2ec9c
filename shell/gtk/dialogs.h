#pragma once
// host.h's file dialogs and notifications over GTK and GIO.
#include <functional>
#include <memory>

#include "shell/runtime/host.h"

typedef struct _GApplication GApplication;
typedef struct _GtkWindow GtkWindow;

namespace korvane::shell::gtk {

class GtkDialogs final : public Dialogs {
 public:
  // Finds the parent window by label (null: no parent).
  using ParentLookup = std::function<GtkWindow*(const std::string& label)>;
  explicit GtkDialogs(ParentLookup parent) : parent_(std::move(parent)) {}
  void open(const std::string& parent, OpenDialogOptions options, OpenDone done) override;
  void save(const std::string& parent, SaveDialogOptions options, SaveDone done) override;

 private:
  ParentLookup parent_;
};

// GNotification through the application; the desktop's notification service shows it.
class GioNotifications final : public Notifications {
 public:
  explicit GioNotifications(GApplication* app) : app_(app) {}
  base::Status show(const Notification& n) override;

 private:
  GApplication* app_;
};

// A glob that matches the extension in any letter case ("gcode" gives "*.[gG][cC][oO][dD][eE]").
std::string extension_glob(std::string_view extension);

}  // namespace korvane::shell::gtk
