#include "shell/headless/headless_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace orvalis::shell {

HeadlessShell::HeadlessShell(HeadlessOptions opts) : opts_(std::move(opts)) {
    windows_.insert("main");  // the shell creates the main window at start
    if (!opts_.print_event) opts_.print_event = [this](std::string_view line) { opts_.print(std::string(line)); };
    if (!opts_.exit)
        opts_.exit = [](int code) {
            // Not fflush(nullptr): it would wait for the lock of stdin, held by a blocked read.
            (void)std::fflush(stdout);
            (void)std::fflush(stderr);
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

void HeadlessShell::emit(std::string_view event, const Json& payload) {
    if (opts_.on_event) return opts_.on_event(event, payload);
    print_event_line(event, to_compact(payload));
}

void HeadlessShell::emit_json(std::string_view event, std::string_view payload_json) {
    if (opts_.on_event) return Shell::emit_json(event, payload_json);
    print_event_line(event, payload_json);
}

// {"event":…,"payload":…}, as the dump of that object would be, without building it.
void HeadlessShell::print_event_line(std::string_view event, std::string_view payload_json) {
    fmt::memory_buffer line;
    constexpr std::string_view head = R"({"event":)", mid = R"(,"payload":)";
    line.append(head.data(), head.data() + head.size());
    append_json_string(line, event);
    line.append(mid.data(), mid.data() + mid.size());
    line.append(payload_json.data(), payload_json.data() + payload_json.size());
    line.push_back('}');
    opts_.print_event(std::string_view(line.data(), line.size()));
}

void HeadlessShell::request_exit(int code) {
    Json line;
    line["exit"] = code;
    opts_.print(to_compact(line));
    opts_.exit(code);
}

std::optional<std::filesystem::path> HeadlessShell::pick_folder(const std::string&,
                                                                const std::optional<std::filesystem::path>&) {
    return opts_.pick_folder;
}

LineWriter::LineWriter(std::FILE* f) : f_(f), flusher_([this](const std::stop_token& stop) { run(stop); }) {}

LineWriter::~LineWriter() {
    flusher_.request_stop();
    flusher_.join();
    flush();
}

// The held-back lines, then `line` when there is one, in one write.
void LineWriter::send(const std::string_view* line) {
    std::lock_guard io(io_);
    {
        std::lock_guard lock(mu_);
        out_.swap(held_);
    }
    if (line) {
        out_.append(*line);
        out_.push_back('\n');
    }
    if (out_.empty()) return;
    // The reader is a pipe to whoever drives the harness: when it has gone, there is no one left
    // to tell.
    (void)std::fwrite(out_.data(), 1, out_.size(), f_);
    (void)std::fflush(f_);
    out_.clear();  // both buffers keep their room: no allocation once warm
}

void LineWriter::write(std::string_view line) { send(&line); }

void LineWriter::flush() { send(nullptr); }

void LineWriter::write_soon(std::string_view line) {
    bool wake = false;
    bool full = false;
    {
        std::lock_guard lock(mu_);
        const std::size_t before = held_.size();
        held_.append(line);
        held_.push_back('\n');
        // The flusher needs waking only from its idle wait, or to go out early at the bound; in
        // between it wakes on its own, so a stream of lines costs the writers no wake-up each.
        wake = (idle_ && before == 0) || (before < FLUSH_BOUND && held_.size() >= FLUSH_BOUND);
        full = held_.size() >= 16 * FLUSH_BOUND;
    }
    // A reader that does not keep up slows the writers, as unbuffered lines did, rather than
    // letting the held-back lines grow.
    if (full) return flush();
    if (wake) held_cv_.notify_one();
}

void LineWriter::run(const std::stop_token& stop) {
    const auto bound = [this] { return held_.size() >= FLUSH_BOUND; };
    std::unique_lock lock(mu_);
    for (;;) {
        idle_ = true;
        const bool more = held_cv_.wait(lock, stop, [this] { return !held_.empty(); });
        idle_ = false;
        if (!more) return;
        // While lines keep coming, one write per FLUSH_DELAY; idle again after a quiet one.
        for (;;) {
            held_cv_.wait_for(lock, stop, FLUSH_DELAY, bound);
            if (held_.empty()) break;
            lock.unlock();
            flush();
            lock.lock();
        }
    }
}

}  // namespace orvalis::shell
