#pragma once
// The desktop shell: GTK 3 windows holding WebKitGTK web views on the embedded pages, the tray
// icon (Ayatana AppIndicator), the folder dialog, and the bridge between the pages and the
// program's commands.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/page_call.hpp"
#include "shell/shell.hpp"

namespace orvalis::shell::gtk {

// What the shell hands to the program. Every handler runs on the GTK main thread.
struct Handlers {
    std::function<void(std::string_view label)> close_requested;  // a window's close request
    std::function<void(std::string_view item_id)> menu_chosen;    // a tray menu item
    std::function<void(const TrayIconEvent&)> tray_icon;          // icon events the desktop reports
    // A call of a program page's window.orvalis.invoke(name, args); must complete `reply`.
    InvokeFn invoke;
};

struct Options {
    Handlers handlers;
    std::string_view icon_png;  // the program's icon (PNG bytes); also the default window icon
    // Where the web views keep their data (cookies, storage, cache); none: kept in memory only.
    std::optional<std::filesystem::path> web_data_dir;
};

class GtkShell final : public Shell {
public:
    // Initialises GTK on the calling thread, which becomes the shell's main thread.
    static Result<std::unique_ptr<GtkShell>> create(Options opts);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the main loop until an exit request; answers its code. Main thread only.
    int run();

    bool has_window(std::string_view label) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    void prevent_close(std::string_view label) override;
    bool has_default_icon() override;
    Result<void> build_tray(const TrayIcon& tray) override;
    void emit(std::string_view event, const Json& payload) override;
    void emit_json(std::string_view event, std::string_view payload_json) override;
    void request_exit(int code) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                     const std::optional<std::filesystem::path>& start) override;

    struct Impl;

private:
    friend struct ShellTestAccess;  // gtk_shell_testing.hpp
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::shell::gtk
