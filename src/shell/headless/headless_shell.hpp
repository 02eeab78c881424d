#pragma once
// A shell without windows: it records what it is asked to do as JSON lines. Used by the harness
// and the tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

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
    // Receives the event lines of the default printing; none: they go to `print`. Events may come
    // by the thousand a second, so this one may hold them back a little (LineWriter::write_soon).
    std::function<void(std::string_view line)> print_event;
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
    void emit_json(std::string_view event, std::string_view payload_json) override;
    void request_exit(int code) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                     const std::optional<std::filesystem::path>& start) override;

private:
    Result<void> op(std::string_view label, const char* name);
    void print_event_line(std::string_view event, std::string_view payload_json);

    HeadlessOptions opts_;
    std::mutex mu_;
    std::set<std::string, std::less<>> windows_;
};

// Writes whole lines to a stream so that concurrent writers never mix. `write` sends its line at
// once, after every line held back; `write_soon` holds lines back for at most FLUSH_DELAY (or until
// FLUSH_BOUND bytes wait), so that a burst of lines costs one write instead of one per line.
class LineWriter {
public:
    static constexpr std::chrono::milliseconds FLUSH_DELAY{1};
    static constexpr std::size_t FLUSH_BOUND = 64 * 1024;

    explicit LineWriter(std::FILE* f);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(std::string_view line);
    void write_soon(std::string_view line);
    void flush();  // sends what is held back

private:
    void send(const std::string_view* line);
    void run(const std::stop_token& stop);

    std::FILE* f_;
    std::mutex io_;    // the stream's order; taken before mu_
    std::string out_;  // under io_: the bytes being written
    std::mutex mu_;
    std::condition_variable_any held_cv_;
    std::string held_;      // under mu_: lines held back
    bool idle_ = false;     // under mu_: the flusher waits for a first line (and must be woken)
    std::jthread flusher_;  // last: it starts once the rest exists
};

}  // namespace orvalis::shell
