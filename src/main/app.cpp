#include "main/app.hpp"

#include <fmt/format.h>

namespace orvalis {
namespace {

constexpr const char* TRAY_ID = "orvalis-tray";

const shell::WindowSpec& admin_window_spec() {
    static const shell::WindowSpec spec{"admin", "index.html?mode=admin",
                                        "Orvalis Manager — Administration", 1100, 720};
    return spec;
}

}  // namespace

Result<void> setup_app(App& app) {
    shell::TrayIcon tray{TRAY_ID, PRODUCT_NAME, {}};
    tray.menu.push_back({"open_main", "Ouvrir Orvalis"});
    if (platform::is_server_machine(app.inst)) tray.menu.push_back({"open_admin", "Mode administration"});
    tray.menu.push_back({"separator", ""});
    tray.menu.push_back({"quit", "Quitter"});
    if (!app.shell.has_default_icon()) return fail("Icône de l'application introuvable");
    if (auto r = app.shell.build_tray(tray); !r) return r;
    return {};
}

void on_window_event(App& app, std::string_view label, WindowEvent ev) {
    if (ev != WindowEvent::CloseRequested) return;
    (void)app.shell.hide(label);
    app.shell.prevent_close(label);
}

void show_main_window(App& app) {
    if (!app.shell.has_window("main")) return;
    (void)app.shell.show("main");
    (void)app.shell.unminimize("main");
    (void)app.shell.focus("main");
}

void on_tray_menu_event(App& app, std::string_view id) {
    if (id == "open_main") {
        show_main_window(app);
    } else if (id == "open_admin") {
        if (app.shell.has_window("admin")) {
            (void)app.shell.show("admin");
            (void)app.shell.unminimize("admin");
            (void)app.shell.focus("admin");
        } else {
            (void)app.shell.create_window(admin_window_spec());
        }
    } else if (id == "quit") {
        app.rt.spawn(quit_app(app));
    }
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& ev) {
    if (ev.kind == shell::TrayIconEvent::Kind::Click && ev.button == shell::MouseButton::Left &&
        ev.released)
        show_main_window(app);
}

asio::awaitable<void> quit_app(App& app) {
    app.shell.request_exit(0);
    co_return;
}

}  // namespace orvalis
