#pragma once
// For the desktop shell's tests only (main thread): a window and its web view, the tray menu.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/gtk/gtk_shell.hpp"

namespace orvalis::shell::gtk {

struct ShellTestAccess {
    static GtkWindow* window(GtkShell& shell, std::string_view label);
    static WebKitWebView* web_view(GtkShell& shell, std::string_view label);
    static GtkMenu* tray_menu(GtkShell& shell);
};

}  // namespace orvalis::shell::gtk
