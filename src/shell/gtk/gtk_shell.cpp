#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_shell_testing.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/origin.hpp"

namespace orvalis::shell::gtk {

struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool close_prevented = false;
};

struct GtkShell::Impl {
    Handlers handlers;
    InvokeFn invoke;
    std::thread::id main_id = std::this_thread::get_id();
    // Declared before the windows and the tray, so released after them, the loop last.
    Handle<GMainLoop*, g_main_loop_unref> loop;
    GObjectRef<WebKitWebContext> web_context;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only

    GObjectRef<AppIndicator> indicator;
    GtkMenu* menu = nullptr;  // held by the indicator
    std::string icon_dir;     // the icon file handed to the tray
    std::string icon_png;

    // Exit request: the first one counts.
    std::mutex exit_mu;
    std::optional<int> exit_code;

    // Events wait here, in the order sent, until the main thread hands them to the pages.
    std::mutex events_mu;
    std::deque<std::pair<std::string, std::string>> events;  // payloads as compact JSON
    bool flush_queued = false;

    template <class F>
    auto on_main(F fn) {
        return call_on_main(main_id, std::move(fn));
    }

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // One operation on the window labelled `label`, on the main thread.
    Result<void> window_op(std::string_view label, void (*op)(GtkWindow*)) {
        return on_main([&]() -> Result<void> {
            Window* w = find(label);
            if (!w) return failf("fenêtre {} introuvable", label);
            op(w->window);
            return {};
        });
    }

    void flush_events();
    void shutdown();  // the windows and the tray go; main thread
};

namespace {

using WindowLink = std::pair<GtkShell::Impl*, Window*>;

// A close request goes to the program, which may keep the window (it hides it instead).
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowLink*>(data);
    w->second->close_prevented = false;
    if (w->first->handlers.close_requested) w->first->handlers.close_requested(w->second->label);
    return w->second->close_prevented ? TRUE : FALSE;
}

GObjectRef<GdkPixbuf> pixbuf_from_png(std::string_view png) {
    const GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return {};
    GObjectRef<GdkPixbuf> pixbuf;
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        // The loader's own: a reference of ours outlives it.
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader.get())) pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
    } else {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
    return pixbuf;
}

GtkWindow* dialog_parent(GtkShell::Impl& s) {
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : s.windows) {
        if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) continue;
        if (gtk_window_is_active(w->window)) return w->window;
        if (!parent || label == "admin") parent = w->window;
    }
    return parent;
}

GtkWidget* new_folder_dialog(GtkShell::Impl& s, const std::string& title,
                             const std::optional<std::filesystem::path>& start) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), dialog_parent(s),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Annuler",
                                                    GTK_RESPONSE_CANCEL, "_Choisir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    std::error_code ec;
    if (start && !start->empty() && std::filesystem::is_directory(*start, ec))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    return dialog;
}

using FolderChoice = std::optional<std::filesystem::path>;

FolderChoice chosen_folder(GtkWidget* dialog, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    const GChars name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!name) return std::nullopt;
    return std::filesystem::path(name.get());
}

// A window that does get closed (no handler kept it) leaves the table.
void on_destroy(GtkWidget* widget, gpointer data) {
    auto* link = static_cast<WindowLink*>(data);
    auto it = link->first->windows.find(link->second->label);
    if (it != link->first->windows.end() && GTK_WIDGET(it->second->window) == widget) link->first->windows.erase(it);
}

struct MenuLink {
    GtkShell::Impl* shell;
    std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* link = static_cast<MenuLink*>(data);
    if (link->shell->handlers.menu_chosen) link->shell->handlers.menu_chosen(link->id);
}

void free_menu_link(gpointer p, GClosure*) { delete static_cast<MenuLink*>(p); }

// The waiting caller's side of a folder dialog; answered once, with none when the dialog goes
// without an answer.
struct FolderAnswer {
    std::shared_ptr<std::promise<FolderChoice>> promise;
};

void on_folder_response(GtkDialog* dialog, int response, gpointer data) {
    auto* a = static_cast<FolderAnswer*>(data);
    if (a->promise) {
        a->promise->set_value(chosen_folder(GTK_WIDGET(dialog), response));
        a->promise.reset();
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_folder_answer(gpointer p, GClosure*) {
    auto* a = static_cast<FolderAnswer*>(p);
    if (a->promise) a->promise->set_value(std::nullopt);
    delete a;
}

}  // namespace

void GtkShell::Impl::flush_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(events_mu);
        batch.swap(events);
        flush_queued = false;
    }
    // The pages are the same for the whole batch: this runs on the main thread, which alone
    // navigates them.
    std::vector<WebKitWebView*> views;
    for (auto& [label, w] : windows) {
        // Only the pages with the bridge get events; a page from elsewhere gets nothing.
        if (is_bridge_page(navigation::shown_page(w->view))) views.push_back(w->view);
    }
    if (views.empty()) return;
    for (auto& [event, payload] : batch) {
        const std::string script = bridge::event_script(event, payload);
        for (WebKitWebView* view : views)
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), bridge::WORLD,
                                                nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkShell::Impl::shutdown() {
    auto closing = std::move(windows);
    windows.clear();
    for (auto& [label, w] : closing) gtk_widget_destroy(GTK_WIDGET(w->window));
    if (indicator) {
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        indicator.reset();
    }
    if (!icon_dir.empty()) {
        const std::string file = icon_dir + "/orvalis-manager.png";
        // At the end: a copy of the icon left in the session's private folder harms nothing.
        (void)g_unlink(file.c_str());
        (void)g_rmdir(icon_dir.c_str());
        icon_dir.clear();
    }
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() { impl_->shutdown(); }

Result<std::unique_ptr<GtkShell>> GtkShell::create(Options opts) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("impossible d'ouvrir l'affichage (GTK)");
    auto impl = std::make_unique<Impl>();
    impl->handlers = std::move(opts.handlers);
    impl->invoke = impl->handlers.invoke;
    impl->icon_png = std::string(opts.icon_png);
    impl->loop.reset(g_main_loop_new(nullptr, FALSE));

    if (const auto icon = pixbuf_from_png(impl->icon_png)) gtk_window_set_default_icon(icon.get());

    GObjectRef<WebKitWebsiteDataManager> data;  // the context holds it
    if (opts.web_data_dir) {
        const std::string base = (*opts.web_data_dir / "data").string();
        const std::string cache = (*opts.web_data_dir / "cache").string();
        data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr));
    } else {
        data.reset(webkit_website_data_manager_new_ephemeral());
    }
    impl->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_sandbox_enabled(impl->web_context.get(), TRUE);
    bridge::register_page_scheme(impl->web_context.get());
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run() {
    bool asked;
    {
        std::lock_guard lock(impl_->exit_mu);
        asked = impl_->exit_code.has_value();
    }
    // An exit asked before the loop runs ends it at once (its quit may already have been
    // dispatched); otherwise the loop runs until the first request's quit.
    if (!asked) g_main_loop_run(impl_->loop.get());
    impl_->shutdown();
    std::lock_guard lock(impl_->exit_mu);
    return impl_->exit_code.value_or(0);
}

bool GtkShell::has_window(std::string_view label) {
    return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
    return impl_->on_main([&]() -> Result<void> {
        Impl& s = *impl_;
        if (s.find(spec.label)) return failf("la fenêtre {} existe déjà", spec.label);
        auto w = std::make_unique<Window>();
        w->label = spec.label;
        w->view = bridge::new_web_view(s.web_context.get(), &s.invoke);
        if (!w->view) return failf("fenêtre {} : vue web impossible à créer", spec.label);
        w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(w->window, spec.title.c_str());
        gtk_window_set_default_size(w->window, spec.width, spec.height);
        gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        auto* link = new WindowLink(&s, w.get());
        g_signal_connect_data(
            w->window, "delete-event", G_CALLBACK(on_delete), link,
            [](gpointer p, GClosure*) { delete static_cast<WindowLink*>(p); }, GConnectFlags(0));
        // A window that does get closed (no handler kept it) leaves the table.
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), link);
        const std::string page = page_address(spec.url);
        navigation::guard(w->view, page);
        navigation::open(w->view, page);
        gtk_widget_show_all(GTK_WIDGET(w->window));
        gtk_window_present(w->window);
        s.windows.emplace(spec.label, std::move(w));
        return {};
    });
}

Result<void> GtkShell::show(std::string_view label) {
    return impl_->window_op(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> GtkShell::unminimize(std::string_view label) { return impl_->window_op(label, gtk_window_deiconify); }

Result<void> GtkShell::focus(std::string_view label) { return impl_->window_op(label, gtk_window_present); }

Result<void> GtkShell::hide(std::string_view label) {
    return impl_->window_op(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void GtkShell::prevent_close(std::string_view label) {
    impl_->on_main([&] {
        if (Window* w = impl_->find(label)) w->close_prevented = true;
    });
}

bool GtkShell::has_default_icon() {
    return impl_->on_main([&] {
        const Handle<GList*, g_list_free> icons(gtk_window_get_default_icon_list());
        return static_cast<bool>(icons);
    });
}

Result<void> GtkShell::build_tray(const TrayIcon& tray) {
    return impl_->on_main([&]() -> Result<void> {
        Impl& s = *impl_;
        if (s.indicator) return fail("l'icône de notification existe déjà");
        // The indicator takes its image from a file: the compiled-in icon, in a private folder.
        std::string dir;
        {
            // The session's own runtime folder when there is one (it goes with the session).
            const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
            std::string pattern = "orvalis-manager-XXXXXX";
            if (runtime_dir && g_file_test(runtime_dir, G_FILE_TEST_IS_DIR))
                pattern = std::string(runtime_dir) + "/" + pattern;
            else
                pattern = std::string(g_get_tmp_dir()) + "/" + pattern;
            if (!g_mkdtemp(pattern.data())) return failf("icône de notification : {}", g_strerror(errno));
            dir = pattern;
        }
        s.icon_dir = dir;
        const std::string file = dir + "/orvalis-manager.png";
        GErrorOwner err;
        if (!g_file_set_contents(file.c_str(), s.icon_png.data(), static_cast<gssize>(s.icon_png.size()), err.out()))
            return failf("icône de notification : {}", error_message(err, "écriture"));

        GtkMenu* menu = GTK_MENU(gtk_menu_new());
        for (const MenuItem& item : tray.menu) {
            GtkWidget* mi = item.id == "separator" ? gtk_separator_menu_item_new()
                                                   : gtk_menu_item_new_with_label(item.label.c_str());
            if (item.id != "separator") {
                gtk_widget_set_name(mi, item.id.c_str());
                g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_item), new MenuLink{&s, item.id},
                                      free_menu_link, GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        gtk_widget_show_all(GTK_WIDGET(menu));

        s.indicator.reset(app_indicator_new_with_path(tray.id.c_str(), "orvalis-manager",
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str()));
        if (!s.indicator) return fail("icône de notification impossible à créer");
        app_indicator_set_title(s.indicator.get(), tray.tooltip.c_str());
        app_indicator_set_menu(s.indicator.get(), menu);
        app_indicator_set_status(s.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
        s.menu = menu;
        return {};
    });
}

void GtkShell::emit(std::string_view event, const Json& payload) { emit_json(event, to_compact(payload)); }

void GtkShell::emit_json(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(impl_->events_mu);
        impl_->events.emplace_back(std::string(event), std::string(payload_json));
        if (impl_->flush_queued) return;
        impl_->flush_queued = true;
    }
    Impl* s = impl_.get();
    post_to_main([s] { s->flush_events(); });
}

void GtkShell::request_exit(int code) {
    {
        std::lock_guard lock(impl_->exit_mu);
        if (impl_->exit_code) return;
        impl_->exit_code = code;
    }
    GMainLoop* loop = impl_->loop.get();
    post_to_main([loop] { g_main_loop_quit(loop); });
}

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::string& title,
                                                           const std::optional<std::filesystem::path>& start) {
    Impl& s = *impl_;
    if (std::this_thread::get_id() == s.main_id) {
        GtkWidget* dialog = new_folder_dialog(s, title, start);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        auto answer = chosen_folder(dialog, response);
        gtk_widget_destroy(dialog);
        return answer;
    }
    // From a blocking task: the dialog lives on the main thread, the caller waits for its answer.
    auto answer = std::make_shared<std::promise<FolderChoice>>();
    auto future = answer->get_future();
    post_to_main([&s, title, start, answer] {
        GtkWidget* dialog = new_folder_dialog(s, title, start);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_folder_response), new FolderAnswer{answer},
                              free_folder_answer, GConnectFlags(0));
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
    return future.get();
}

GtkWindow* ShellTestAccess::window(GtkShell& shell, std::string_view label) {
    Window* w = shell.impl_->find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* ShellTestAccess::web_view(GtkShell& shell, std::string_view label) {
    Window* w = shell.impl_->find(label);
    return w ? w->view : nullptr;
}

GtkMenu* ShellTestAccess::tray_menu(GtkShell& shell) { return shell.impl_->menu; }

}  // namespace orvalis::shell::gtk
