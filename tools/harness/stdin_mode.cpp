// Standard-input mode: one JSON call or shell event per line in, one JSON record per line out.
#include <iostream>
#include <string>
#include <thread>

#include "main/dispatch.hpp"
#include "options.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/json_read.hpp"

namespace orvalis::harness {
namespace {

// The `id` is echoed back as given, or null when the input line had none, so the reader can pair
// errors with requests.
Json error_line(const Json& id, const std::string& text) {
    Json line;
    line["id"] = id;
    line["err"] = text;
    return line;
}

// A shell event line; answers an error text when it is not one the desktop could send.
Result<void> shell_event(App& app, const Json& line) {
    // Only called when `shell` is present, so indexing the const object is valid. A non-string
    // kind matches no branch and ends in the unknown-event error.
    const Json& kind = line["shell"];
    // A member that exists but is not a string counts as missing.
    const auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (kind == "close") {
        auto w = str("window");
        if (!w) return fail("événement close : membre window manquant");
        on_window_event(app, *w, WindowEvent::CloseRequested);
        return {};
    }
    if (kind == "menu") {
        auto item = str("item");
        if (!item) return fail("événement menu : membre item manquant");
        on_tray_menu_event(app, *item);
        return {};
    }
    if (kind == "tray") {
        shell::TrayIconEvent ev;
        // A string `event` member selects a hover or double-click kind and ignores `button` and
        // `state`. Otherwise the line is a click and needs both of them.
        if (auto e = str("event")) {
            if (*e == "double_click")
                ev.kind = shell::TrayIconEvent::Kind::DoubleClick;
            else if (*e == "enter")
                ev.kind = shell::TrayIconEvent::Kind::Enter;
            else if (*e == "move")
                ev.kind = shell::TrayIconEvent::Kind::Move;
            else if (*e == "leave")
                ev.kind = shell::TrayIconEvent::Kind::Leave;
            else
                return failf("événement tray inconnu : {}", *e);
        } else {
            auto b = str("button");
            auto s = str("state");
            if (!b || !s) return fail("événement tray : membres button et state attendus");
            if (*b == "left")
                ev.button = shell::MouseButton::Left;
            else if (*b == "right")
                ev.button = shell::MouseButton::Right;
            else if (*b == "middle")
                ev.button = shell::MouseButton::Middle;
            else
                return failf("bouton inconnu : {}", *b);
            if (*s != "up" && *s != "down") return failf("état inconnu : {}", *s);
            // For example, `{"shell":"tray","button":"left","state":"up"}` gives the Left button
            // with released true.
            ev.released = *s == "up";
        }
        on_tray_icon_event(app, ev);
        return {};
    }
    return fail("événement shell inconnu");
}

}  // namespace

// Returns 1 only when `set_up` fails. Otherwise it never returns, because the process ends through
// `_Exit(0)`. Replies are written at once, while shell-emitted events go through `write_soon`.
int run_stdin_mode(const Options& o) {
    shell::LineWriter out(stdout);
    const auto print = [&out](const std::string& line) { out.write(line); };
    shell::HeadlessShell shell({.print = print,
                                .on_event = {},
                                .exit = {},
                                .pick_folder = o.pick_folder,
                                .has_icon = true,
                                .print_event = [&out](std::string_view line) { out.write_soon(line); }});
    runtime::Runtime rt = make_runtime();
    App app = make_app(o, shell, rt);
    if (!set_up(app)) return 1;

    std::string text;
    while (std::getline(std::cin, text)) {
        // Blank lines produce no output at all.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        // A parse failure becomes a discarded value, which is not an object, so it gets the
        // invalid-line error with a null id.
        Json line = parse_json(text).value_or(Json(Json::value_t::discarded));
        const Json id = line.is_object() && line.contains("id") ? line["id"] : Json(nullptr);
        if (!line.is_object()) {
            print(to_compact(error_line(id, "Ligne invalide : un objet JSON est attendu.")));
            continue;
        }
        // A `shell` member takes precedence over `cmd`. A handled event prints nothing.
        if (line.contains("shell")) {
            if (auto r = shell_event(app, line); !r) print(to_compact(error_line(id, r.error())));
            continue;
        }
        auto cmd = line.find("cmd");
        if (cmd == line.end() || !cmd->is_string()) {
            print(to_compact(error_line(id, "Ligne invalide : le membre cmd (texte) est attendu.")));
            continue;
        }
        // A missing or non-object `args` becomes an empty object, which matches the `{}` the
        // bridge script sends.
        Json args = line.contains("args") ? line["args"] : Json::object();
        if (!args.is_object()) args = Json::object();
        const std::string name = cmd->get<std::string>();
        // The callback may run later on the runtime, so `id` is captured by value. `*r` is spliced
        // in unquoted and must already be JSON text. For example, id 7 with "true" prints
        // `{"id":7,"ok":true}`.
        const bool taken = dispatch_command(app, name, std::move(args), [&, id](Result<std::string> r) {
            if (r)
                print(fmt::format("{{\"id\":{},\"ok\":{}}}", to_compact(id), *r));
            else
                print(to_compact(error_line(id, r.error())));
        });
        // Names the dispatcher does not take get an error line with the same id.
        if (!taken) {
            print(to_compact(error_line(id, command_not_found_text(name))));
        }
    }
    rt.wait_idle();  // every call still running, and the tasks shell events started (quit, close)
    // `_Exit` runs no destructors and flushes no stdio buffers, so the writer's pending lines must
    // be pushed out here.
    out.flush();
    (void)std::fflush(nullptr);  // a line lost here is one the reader sees missing
    std::_Exit(0);               // long-lived tasks (the scheduled-backup loop) are abandoned, as at exit
}

}  // namespace orvalis::harness
