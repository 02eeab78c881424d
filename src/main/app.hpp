#pragma once
// The running application: what every handler and command is given.
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/installation.hpp"
#include "platform/user_folders.hpp"
#include "runtime/latch.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/gate.hpp"
#include "shell/shell.hpp"

namespace orvalis {

inline constexpr const char* PRODUCT_NAME = "Orvalis Manager";
inline constexpr const char* APP_VERSION = "0.1.0";

// Where the update server is and how the client identifies itself (build settings; the harness
// may point them at a local test server).
struct UpdateSettings {
    std::string server_url;
    std::string token;
    std::optional<std::filesystem::path> ca_file;  // an extra trusted CA (tests)
};

struct App {
    shell::Shell& shell;
    runtime::Runtime& rt;
    platform::Installation inst;
    platform::UserFolders folders;
    UpdateSettings update;
    std::optional<std::string> local_ipv4_override;  // the harness's --local-ipv4
    // The automatic backups (window close, quit, schedule) take their turn here, one at a time.
    std::shared_ptr<scheduler::BackupGate> auto_backups = std::make_shared<scheduler::BackupGate>();
    // Open once the installation is whole: shut at start-up while an installation cut short is
    // being put back (its connect.php may still be the package's), and the page's commands and
    // the automatic backups wait for it.
    std::shared_ptr<runtime::Latch> whole = std::make_shared<runtime::Latch>(true);
};

// The set-up step: tray menu and icon, then the start-up additions.
Result<void> setup_app(App& app);

enum class WindowEvent { CloseRequested, Other };
void on_window_event(App& app, std::string_view label, WindowEvent ev);
void on_tray_menu_event(App& app, std::string_view item_id);
void on_tray_icon_event(App& app, const shell::TrayIconEvent& ev);
void show_main_window(App& app);
asio::awaitable<void> quit_app(App& app);

// The automatic backup of a close request (and of "Quitter"): settings, folder, then a backup
// skipped when a recent one exists. Every failure ends it silently.
asio::awaitable<void> backup_on_close(App& app);

// The start-up port warning's pieces: the port in decimal, or "absent".
std::optional<std::string> format_port(std::optional<std::uint16_t> port);
std::string format_missing_port(const std::optional<std::string>& port);

}  // namespace orvalis
