// The program's entry point: the desktop shell runs the application.
#include <glib-unix.h>
#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "build_config.hpp"
#include "main/app.hpp"
#include "main/dispatch.hpp"
#include "shell/pages.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace orvalis {
namespace {

constexpr int CONTEXT_FAILURE_STATUS = 101;
constexpr size_t CONTEXT_STACK_SIZE = 8u << 20;

// What the application is built from: its configuration and the compiled-in pages and icon.
struct AppContext {
    shell::WindowSpec main_window;
    std::string_view icon_png;
};

Result<AppContext> build_context() {
    AppContext ctx;
    ctx.main_window = {"main", "index.html", PRODUCT_NAME, 1100, 720};
    for (const char* page : {"index.html", "main.js", "style.css"})
        if (!pages::find(page)) return failf("page intégrée manquante : {}", page);
    auto icon = pages::find("icon.png");
    if (!icon || icon->empty()) return fail("icône intégrée manquante");
    ctx.icon_png = *icon;
    return ctx;
}

// Builds the context on a short-lived thread of its own with a large stack, and waits for it.
Result<AppContext> build_context_on_own_thread() {
    struct Job {
        Result<AppContext> out = fail("non construit");
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail("attributs du fil d'exécution");
    int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                static_cast<Job*>(p)->out = build_context();
                return nullptr;
            },
            &job);
    (void)pthread_attr_destroy(&attr);  // glibc's cannot fail; the thread has what it needs
    if (rc != 0) return failf("fil d'exécution impossible à créer : {}", std::strerror(rc));
    // A thread of ours, joinable and joined once, so this does not fail; were it to, `job` must
    // not go while the thread may still write it: the program ends at once, as without a context.
    if (pthread_join(thread, nullptr) != 0) std::_Exit(CONTEXT_FAILURE_STATUS);
    return std::move(job.out);
}

[[noreturn]] void end_process(int code) {
    (void)std::fflush(nullptr);  // at the end: nothing is left to tell a failed flush to
    std::_Exit(code);
}

[[noreturn]] void setup_failed(const std::string& why) {
    std::cerr << "Orvalis Manager : échec de la mise en place : " << why << std::endl;
    end_process(1);
}

}  // namespace

[[noreturn]] void run_app() {
    auto context = build_context_on_own_thread();
    if (!context) {
        std::cerr << "Orvalis Manager : contexte de l'application impossible à construire : " << context.error()
                  << std::endl;
        end_process(CONTEXT_FAILURE_STATUS);
    }

    App* app = nullptr;  // set once built; the handlers run only from the main loop, after that
    shell::gtk::Handlers handlers;
    handlers.close_requested = [&app](std::string_view label) {
        on_window_event(*app, label, WindowEvent::CloseRequested);
    };
    handlers.menu_chosen = [&app](std::string_view id) { on_tray_menu_event(*app, id); };
    handlers.tray_icon = [&app](const shell::TrayIconEvent& ev) { on_tray_icon_event(*app, ev); };
    handlers.invoke = [&app](const std::string& name, Json args, shell::gtk::InvokeReply reply) {
        auto shared = std::make_shared<shell::gtk::InvokeReply>(std::move(reply));
        if (!dispatch_command(*app, name, std::move(args),
                              [shared](Result<std::string> r) { (*shared)(std::move(r)); }))
            (*shared)(fail(command_not_found_text(name)));
    };

    platform::UserFolders folders = platform::system_user_folders();
    std::optional<std::filesystem::path> web_data;
    if (folders.data_dir) web_data = *folders.data_dir / "webview";

    auto shell = shell::gtk::GtkShell::create({std::move(handlers), context->icon_png, web_data});
    if (!shell) {
        std::cerr << "erreur au lancement de Orvalis Manager : " << shell.error() << std::endl;
        end_process(1);
    }

    // Ended by the session or by hand: the same clean ending as an exit request, with the
    // conventional status of that signal.
    struct SignalExit {
        shell::gtk::GtkShell* shell;
        int signal;
    };
    SignalExit on_signal[] = {{shell->get(), SIGTERM}, {shell->get(), SIGINT}, {shell->get(), SIGHUP}};
    for (SignalExit& s : on_signal)
        g_unix_signal_add(
            s.signal,
            +[](gpointer data) -> gboolean {
                auto* e = static_cast<SignalExit*>(data);
                e->shell->request_exit(128 + e->signal);
                return G_SOURCE_REMOVE;
            },
            &s);

    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    runtime::Runtime rt(workers, 64);
    App built{**shell,
              rt,
              platform::make_installation(build::INSTALL_ROOT),
              std::move(folders),
              UpdateSettings{build::UPDATE_SERVER_URL, build::UPDATE_TOKEN, std::nullopt},
              std::nullopt};
    app = &built;

    if (auto r = (*shell)->create_window(context->main_window); !r) setup_failed(r.error());
    if (auto r = setup_app(built); !r) setup_failed(r.error());

    // run() closes the windows and the tray once the loop ends; tasks still running are abandoned.
    end_process((*shell)->run());
}

}  // namespace orvalis

int main() { orvalis::run_app(); }
