#pragma once
// A shell without windows: it records what it is asked to do as JSON lines. Used by the harness
// and the tests.
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "shell/shell.hpp"

namespace orvalis::shell {

struct HeadlessOptions {
    // Receives each record line (window operations, tray menu, exit, events by default).
    std::function<void(const std::string& line)> print;
    // Receives each event sent to the pages; by default printed as {"event":…,"payload":…}.
    std::function<void(std::string_view event, const Json& payload)> on_event;
    // Ends the process; by default the process exits at once with the code.
    std::function<void(int code)> exit;
    std::optional<std::filesystem::path> pick_folder;  // none: the dialog is cancelled
    bool has_icon = true;
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(HeadlessOptions opts);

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
    void request_exit(int code) override;
    std::optional<std::filesystem::path> pick_folder(
        const std::string& title, const std::optional<std::filesystem::path>& start) override;

private:
    Result<void> op(std::string_view label, const char* name);

    HeadlessOptions opts_;
    std::mutex mu_;
    std::set<std::string, std::less<>> windows_;
};

// Writes whole lines to a stream under one lock, flushed, so concurrent writers never mix.
class LineWriter {
public:
    explicit LineWriter(std::FILE* f) : f_(f) {}
    void write(const std::string& line);

private:
    std::FILE* f_;
    std::mutex mu_;
};

}  // namespace orvalis::shell
