#include "main/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/params.hpp"
#include "legacy/lighttpd/lighttpd.hpp"
#include "scheduler/scheduler.hpp"
#include "updater/install/journal.hpp"

namespace orvalis {
namespace {

constexpr const char* TRAY_ID = "orvalis-tray";

const shell::WindowSpec& admin_window_spec() {
    static const shell::WindowSpec spec{"admin", "index.html?mode=admin", "Orvalis Manager — Administration", 1100,
                                        720};
    return spec;
}

// Shows the window labelled `label`, un-minimises it and gives it the focus, in that order; each
// failure is ignored and does not stop the next step. False when there is no such window.
bool bring_forward(shell::Shell& sh, std::string_view label) {
    if (!sh.has_window(label)) return false;
    (void)sh.show(label);
    (void)sh.unminimize(label);
    (void)sh.focus(label);
    return true;
}

// One line on the standard error stream, at once.
void say(const std::string& line) {
    fmt::print(stderr, "{}", line);
    (void)std::fflush(stderr);
}

// What starts once the installation is whole: the schedule and the port check.
void start_services(App& app) {
    // Without a configuration folder there is no schedule to follow during this run.
    if (auto config_dir = platform::resolve_config_dir(app.folders))
        app.rt.spawn_service(scheduler::run_scheduler(
            scheduler::SchedulerEnv{app.rt, app.inst, app.folders, app.auto_backups}, *config_dir));

    if (platform::is_server_machine(app.inst)) {
        const auto check = lighttpd::check_lighttpd_port(app.inst);
        if (!check.conforme)
            say(fmt::format("[lighttpd.conf] ⚠️ port {} (attendu {}). {} : restaurer depuis Vue d'ensemble.\n",
                            format_missing_port(format_port(check.port_actuel)), check.port_attendu,
                            check.erreur.value_or("")));
    }
}

// The paths of a cut installation put back on the blocking pool, which may copy thousands of
// documents, then the services.
asio::awaitable<void> finish_then_start(App& app, install::CutInstallation cut) {
    auto work = [inst = app.inst, cut = std::move(cut)]() mutable {
        return install::finish_cut_installation(inst, std::move(cut));
    };
    auto finishing = runtime::run_blocking(app.rt, std::move(work));
    auto said = co_await std::move(finishing);
    say(said ? *said : install::refused_line(said.error()));
    app.whole->open();
    start_services(app);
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

    // An installation cut short is finished before the schedule or anything else of the program's
    // own start reads the installation (its connect.php may be the package's). The record and its
    // copies are checked here; the copying runs on the blocking pool, holding the installation's
    // lock, so that the window does not wait for it; the page's commands and the automatic
    // backups wait for it instead.
    if (platform::is_server_machine(app.inst)) {
        auto cut = install::find_cut_installation(app.inst);
        if (!cut) say(cut.error());
        if (cut && *cut) {
            app.whole = std::make_shared<runtime::Latch>(false);
            app.rt.spawn(finish_then_start(app, std::move(**cut)));
            return {};
        }
    }
    start_services(app);
    return {};
}

std::optional<std::string> format_port(std::optional<std::uint16_t> port) {
    if (!port) return std::nullopt;
    return std::to_string(*port);
}

std::string format_missing_port(const std::optional<std::string>& port) { return port ? *port : "absent"; }

asio::awaitable<void> backup_on_close(App& app) {
    auto whole = app.whole->wait();
    co_await std::move(whole);
    auto place = backup::backup_place(app.folders, app.inst);
    if (!place) co_return;
    // One automatic backup at a time; this one's recent-backup test sees the files of those
    // before it, so a burst of close requests makes one dump.
    auto lease = co_await app.auto_backups->acquire();
    auto task = backup::auto_backup_task(app.rt, backup::make_db_env(app.inst), std::move(place->folder));
    (void)co_await std::move(task);
}

void on_window_event(App& app, std::string_view label, WindowEvent ev) {
    if (ev != WindowEvent::CloseRequested) return;
    if (platform::is_server_machine(app.inst)) app.rt.spawn(backup_on_close(app));
    (void)app.shell.hide(label);
    app.shell.prevent_close(label);
}

void show_main_window(App& app) { (void)bring_forward(app.shell, "main"); }

void on_tray_menu_event(App& app, std::string_view id) {
    if (id == "open_main") {
        show_main_window(app);
    } else if (id == "open_admin") {
        // Built at the first click, and the same window from then on, its page kept.
        if (!bring_forward(app.shell, "admin")) (void)app.shell.create_window(admin_window_spec());
    } else if (id == "quit") {
        app.rt.spawn(quit_app(app));
    }
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& ev) {
    if (ev.kind == shell::TrayIconEvent::Kind::Click && ev.button == shell::MouseButton::Left && ev.released)
        show_main_window(app);
}

asio::awaitable<void> quit_app(App& app) {
    // Waits for its own backup, which waits for any automatic backup already running.
    if (platform::is_server_machine(app.inst)) {
        auto backup = backup_on_close(app);
        co_await std::move(backup);
    }
    app.shell.request_exit(0);
    co_return;
}

}  // namespace orvalis
