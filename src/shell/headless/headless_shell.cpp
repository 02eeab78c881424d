#include "shell/headless/headless_shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvalis::shell {

HeadlessShell::HeadlessShell(HeadlessOptions opts) : opts_(std::move(opts)) {
    windows_.insert("main");  // the shell creates the main window at start
    if (!opts_.on_event)
        opts_.on_event = [this](std::string_view event, const Json& payload) {
            Json line;
            line["event"] = event;
            line["payload"] = payload;
            opts_.print(to_compact(line));
        };
    if (!opts_.exit)
        opts_.exit = [](int code) {
            // Not fflush(nullptr): it would wait for the lock of stdin, held by a blocked read.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        };
}

bool HeadlessShell::has_window(std::string_view label) {
    std::lock_guard lock(mu_);
    return windows_.find(label) != windows_.end();
}

Result<void> HeadlessShell::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(mu_);
        if (!windows_.insert(spec.label).second) return failf("la fenêtre {} existe déjà", spec.label);
    }
    Json line;
    line["window"] = spec.label;
    line["op"] = "create";
    line["url"] = spec.url;
    line["title"] = spec.title;
    line["width"] = spec.width;
    line["height"] = spec.height;
    opts_.print(to_compact(line));
    return {};
}

Result<void> HeadlessShell::op(std::string_view label, const char* name) {
    if (!has_window(label)) return failf("fenêtre {} introuvable", label);
    Json line;
    line["window"] = label;
    line["op"] = name;
    opts_.print(to_compact(line));
    return {};
}

Result<void> HeadlessShell::show(std::string_view label) { return op(label, "show"); }
Result<void> HeadlessShell::unminimize(std::string_view label) { return op(label, "unminimize"); }
Result<void> HeadlessShell::focus(std::string_view label) { return op(label, "focus"); }
Result<void> HeadlessShell::hide(std::string_view label) { return op(label, "hide"); }
void HeadlessShell::prevent_close(std::string_view label) { (void)op(label, "prevent_close"); }

bool HeadlessShell::has_default_icon() { return opts_.has_icon; }

Result<void> HeadlessShell::build_tray(const TrayIcon& tray) {
    Json ids = Json::array();
    for (const auto& item : tray.menu) ids.push_back(item.id);
    Json line;
    line["tray_menu"] = ids;
    opts_.print(to_compact(line));
    return {};
}

void HeadlessShell::emit(std::string_view event, const Json& payload) { opts_.on_event(event, payload); }

void HeadlessShell::request_exit(int code) {
    Json line;
    line["exit"] = code;
    opts_.print(to_compact(line));
    opts_.exit(code);
}

std::optional<std::filesystem::path> HeadlessShell::pick_folder(
    const std::string&, const std::optional<std::filesystem::path>&) {
    return opts_.pick_folder;
}

void LineWriter::write(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
}

}  // namespace orvalis::shell
