#pragma once
// The web-view application shell as the program sees it. The desktop shell (gtk/) and the
// headless shell of the harness and tests (headless/) implement it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::shell {

struct WindowSpec {
    std::string label;
    std::string url;  // page address relative to the embedded pages: "index.html?mode=admin"
    std::string title;
    int width = 1100;
    int height = 720;
};

struct MenuItem {
    std::string id;     // "separator" for a separator
    std::string label;  // empty for a separator
};

struct TrayIcon {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    bool released = true;  // for clicks: reported when the button went up
};

class Shell {
public:
    virtual ~Shell() = default;

    // Window operations may be asked from any thread; the shell carries them out on its main
    // thread and answers when done.
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;  // centred, visible, focused
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    // Called from a close-request handler: the window stays alive.
    virtual void prevent_close(std::string_view label) = 0;

    // The program's default window icon is compiled in; a shell without one answers false.
    virtual bool has_default_icon() = 0;
    virtual Result<void> build_tray(const TrayIcon& tray) = 0;

    // Sends an event to every page of the application.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // The same with the payload already formatted as compact JSON, for events sent many times a
    // second; a shell that has no cheaper path reads it back.
    virtual void emit_json(std::string_view event, std::string_view payload_json) {
        Json payload = Json::parse(payload_json, nullptr, false);
        if (!payload.is_discarded()) emit(event, payload);
    }

    // Asks the event loop to end the program with `code`.
    virtual void request_exit(int code) = 0;

    // The folder dialog; blocks the calling (blocking-pool) thread until answered; none when
    // cancelled.
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                             const std::optional<std::filesystem::path>& start) = 0;
};

}  // namespace orvalis::shell
