#include "legacy/lighttpd/lighttpd.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "platform/network.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "util/file.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

namespace orvalis::lighttpd {
namespace fs = std::filesystem;
namespace {

constexpr auto LOCAL_PROBE_TIMEOUT = std::chrono::milliseconds(800);
constexpr auto STOP_SETTLE_DELAY = std::chrono::seconds(1);
constexpr auto STOP_WAIT_LIMIT = std::chrono::seconds(5);
constexpr std::string_view PORT_KEY = "server.port";
constexpr int MAX_LINK_HOPS = 40;  // as the kernel's own limit

// The executable's path as the server is started with it, and as its argv[0] then reads.
std::string exe_path(const platform::Installation& inst) {
    std::error_code ec;
    auto p = fs::absolute(inst.lighttpd_exe, ec);
    if (ec) p = inst.lighttpd_exe;
    return p.lexically_normal().string();
}

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view s) {
    const std::string_view t = text::trim(s);
    return t.empty() ? std::string_view() : s.substr(static_cast<size_t>(t.data() - s.data()));
}

// A line feed, or a carriage return and a line feed, ends a line; a final break adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

bool is_port_line(std::string_view line) {
    const std::string_view t = trim_start(line);
    return !t.empty() && t.front() != '#' && t.starts_with(PORT_KEY);
}

std::optional<std::uint16_t> port_of_line(std::string_view line) {
    std::string_view rest = trim_start(trim_start(line).substr(PORT_KEY.size()));
    if (!rest.starts_with('=')) return std::nullopt;
    const std::string_view value = trim_start(rest.substr(1));
    size_t n = 0;
    unsigned long port = 0;
    while (n < value.size() && value[n] >= '0' && value[n] <= '9') {
        port = port * 10 + static_cast<unsigned long>(value[n] - '0');
        if (port > 65535) return std::nullopt;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Result<void> conf_exists(const platform::Installation& inst) {
    std::error_code ec;
    if (!fs::exists(inst.lighttpd_conf, ec)) return failf("Fichier introuvable : {}", inst.lighttpd_conf.string());
    return {};
}

// The configuration at `p` as text, or "Lecture impossible".
Result<std::string> read_conf_text(const fs::path& p) {
    auto bytes = file::read_small_file(p);
    if (!bytes) return failf("Lecture impossible : {}", bytes.error());
    if (!text::is_valid_utf8(*bytes)) return failf("Lecture impossible : {}", file::errno_text(EILSEQ));
    return bytes;
}

// The configuration as text: "Fichier introuvable" / "Lecture impossible" otherwise.
Result<std::string> read_conf(const platform::Installation& inst) {
    if (auto r = conf_exists(inst); !r) return fail(r.error());
    return read_conf_text(inst.lighttpd_conf);
}

// ---- processes -------------------------------------------------------------------------------

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    unsigned long long start = 0;  // start time in clock ticks: a reused pid is another process
    std::string argv0;
};

std::optional<std::string> read_argv0(pid_t pid) {
    auto cmdline = file::read_all(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline) return std::nullopt;
    return cmdline->substr(0, cmdline->find('\0'));
}

// A zombie, or a process that has gone, reads as none.
std::optional<Proc> read_proc(pid_t pid) {
    Proc p{pid, 0, 0, {}};
    auto stat_text = file::read_all(fmt::format("/proc/{}/stat", pid));
    if (!stat_text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime": the name may hold blanks
    // and parentheses.
    const size_t close = stat_text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int ppid = 0;
    unsigned long long start = 0;
    if (std::sscanf(stat_text->c_str() + close + 1,
                    " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &ppid,
                    &start) != 3)
        return std::nullopt;
    if (state == 'Z' || state == 'X') return std::nullopt;
    p.ppid = ppid;
    p.start = start;
    auto argv0 = read_argv0(pid);
    if (!argv0) return std::nullopt;
    p.argv0 = std::move(*argv0);
    return p;
}

Result<std::vector<Proc>> list_processes() {
    const Handle<DIR*, ::closedir> d(::opendir("/proc"));
    if (!d) return fail(file::errno_text(errno));
    std::vector<Proc> out;
    while (const dirent* e = ::readdir(d.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (auto p = read_proc(static_cast<pid_t>(pid))) out.push_back(std::move(*p));
    }
    return out;
}

// The folder part of a path resolved through its links, the last component kept as written: the
// installation's `lighttpd` is often a link to the system's binary, and that link is what tells
// one installation's server from another's or from the system's.
std::string resolve_folder(const fs::path& p) {
    std::error_code ec;
    const fs::path norm = p.lexically_normal();
    auto folder = fs::canonical(norm.parent_path(), ec);
    if (ec) return norm.string();
    return (folder / norm.filename()).string();
}

// Whether the process was started as the installation's executable: its argv[0], a relative one
// taken from its own working folder (a server started by hand as ./lighttpd from the root), names
// it, or a link that leads to it through links (a shortcut elsewhere). The chain stops at the
// first name that is not a link: the system's binary, which every installation's link points at,
// never tells whose server it is.
bool is_installation_server(const Proc& p, const std::string& exe) {
    if (p.argv0.empty()) return false;
    fs::path name(p.argv0);
    if (name.is_relative()) {
        // A bare name was found on PATH, not in the working folder.
        if (p.argv0.find('/') == std::string::npos) return false;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", p.pid), ec);
        if (ec) return false;
        name = cwd / name;
    }
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        const std::string resolved = resolve_folder(name);
        if (resolved == exe) return true;
        std::error_code ec;
        const fs::path target = fs::read_symlink(resolved, ec);
        if (ec) return false;  // not a link (or gone): the end of the chain
        name = target.is_absolute() ? target : fs::path(resolved).parent_path() / target;
    }
    return false;
}

bool may_signal(const Proc& p) { return ::kill(p.pid, 0) == 0 || errno != EPERM; }

bool same_process_runs(const Proc& p) {
    auto now = read_proc(p.pid);
    return now && now->start == p.start;
}

}  // namespace

Json to_json(const PortCheckResult& r) {
    Json j;
    j["chemin"] = r.chemin;
    j["port_actuel"] = opt_json(r.port_actuel);
    j["port_attendu"] = r.port_attendu;
    j["conforme"] = r.conforme;
    j["erreur"] = opt_json(r.erreur);
    return j;
}

asio::awaitable<bool> is_lighttpd_running() {
    co_return co_await platform::tcp_connects(asio::ip::address_v4::loopback(), platform::SERVER_PORT,
                                              LOCAL_PROBE_TIMEOUT);
}

Result<void> start_lighttpd(const platform::Installation& inst) {
    std::error_code ec;
    if (!fs::exists(inst.lighttpd_exe, ec)) return failf("Exécutable introuvable : {}", inst.lighttpd_exe.string());
    const std::string exe = exe_path(inst);
    std::error_code root_ec;
    auto root = fs::absolute(inst.root, root_ec);
    if (root_ec) root = inst.root;
    auto conf = fs::absolute(inst.lighttpd_conf, root_ec);
    if (root_ec) conf = inst.lighttpd_conf;
    platform::ProcessSpec spec{exe, {"-D", "-f", conf.lexically_normal().string()}, root, exe};
    return with_step(platform::spawn_detached(spec), "Échec démarrage");
}

Result<void> stop_lighttpd(const platform::Installation& inst) {
    const std::string exe = resolve_folder(exe_path(inst));
    auto procs = list_processes();
    if (!procs) return failf("Impossible de lister les processus : {}", procs.error());
    std::vector<Proc> targets;
    for (const auto& p : *procs)
        // One that this user may not signal is another account's process dressed as the server:
        // not this user's to stop, and left out as if it were not there.
        if (is_installation_server(p, exe) && may_signal(p)) targets.push_back(p);
    if (targets.empty()) return {};

    bool refused = false;
    const auto signal_one = [&](const Proc& p, int sig) {
        if (!same_process_runs(p)) return;
        if (::kill(p.pid, sig) != 0 && errno != ESRCH) refused = true;
    };
    // Held still first, so that none forks a worker that the listing below would miss; then the
    // servers' descendants (their FastCGI workers) are gathered until no new one appears, and
    // only these processes are ended: never the group a server happens to lead.
    for (const auto& p : targets) signal_one(p, SIGSTOP);
    for (size_t known = 0; known != targets.size();) {
        known = targets.size();
        auto now = list_processes();
        if (!now) break;
        for (const auto& p : *now) {
            const bool seen = std::any_of(targets.begin(), targets.end(),
                                          [&](const Proc& t) { return t.pid == p.pid; });
            if (seen) continue;
            const bool child = std::any_of(targets.begin(), targets.end(),
                                           [&](const Proc& t) { return t.pid == p.ppid; });
            if (!child) continue;
            targets.push_back(p);
            signal_one(p, SIGSTOP);
        }
    }
    for (const auto& p : targets) signal_one(p, SIGKILL);
    if (refused) return fail("Arrêt échoué (code inconnu).");

    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT_LIMIT;
    for (;;) {
        if (std::none_of(targets.begin(), targets.end(), same_process_runs)) return {};
        if (std::chrono::steady_clock::now() >= deadline) return fail("Arrêt échoué (code inconnu).");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

asio::awaitable<Result<void>> stop_lighttpd_task(runtime::Runtime& rt, platform::Installation inst) {
    return runtime::run_blocking_result(rt, "Tâche d'arrêt annulée",
                                        [inst = std::move(inst)] { return stop_lighttpd(inst); });
}

asio::awaitable<Result<void>> restart_lighttpd(runtime::Runtime& rt, platform::Installation inst) {
    auto stopping = stop_lighttpd_task(rt, inst);
    if (auto r = co_await std::move(stopping); !r) co_return r;
    co_await runtime::sleep_for(STOP_SETTLE_DELAY);
    if (auto r = start_lighttpd(inst); !r) co_return r;
    co_await runtime::sleep_for(START_SETTLE_DELAY);
    co_return Result<void>{};
}

std::optional<std::uint16_t> port_from_text(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        if (!is_port_line(line)) continue;
        if (auto p = port_of_line(line)) return p;
    }
    return std::nullopt;
}

std::string rewrite_port_text(std::string_view text, std::uint16_t port) {
    const std::string new_line = fmt::format("server.port                = {}", port);
    std::vector<std::string> out;
    bool replaced = false;
    for (std::string_view line : split_lines(text)) {
        if (!is_port_line(line)) {
            out.emplace_back(line);
        } else if (!replaced) {
            out.push_back(new_line);
            replaced = true;
        } else {
            out.push_back("#" + std::string(line));
        }
    }
    if (!replaced) out.insert(out.begin(), new_line);
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) joined += "\r\n";
        joined += out[i];
    }
    return joined;
}

PortCheckResult check_lighttpd_port(const platform::Installation& inst) {
    PortCheckResult r;
    r.chemin = inst.lighttpd_conf.string();
    auto text = read_conf(inst);
    if (!text) {
        r.erreur = text.error();
        return r;
    }
    r.port_actuel = port_from_text(*text);
    if (r.port_actuel)
        r.conforme = *r.port_actuel == platform::SERVER_PORT;
    else
        r.erreur = "Directive `server.port` introuvable.";
    return r;
}

Result<void> rewrite_lighttpd_port(const platform::Installation& inst, std::uint16_t port) {
    if (auto r = conf_exists(inst); !r) return fail(r.error());
    // A configuration reached through links is replaced where it really is (the links stay), and
    // only through links of root's or this user's: another account's could lead to any file.
    auto placed = file::place_through_trusted_links(inst.lighttpd_conf);
    if (!placed) return failf("Écriture impossible : {}", placed.error());
    if (!placed->file) return failf("Fichier introuvable : {}", inst.lighttpd_conf.string());
    // The file checked is read, and replaced in the folder checked, whatever is renamed meanwhile.
    auto text = read_conf_text(placed->found());
    if (!text) return fail(text.error());
    // The server may run under its own account: the new file keeps the old one's mode and owner.
    if (auto w = file::write_atomic(*placed, rewrite_port_text(*text, port)); !w)
        return failf("Écriture impossible : {}", w.error());
    return {};
}

}  // namespace orvalis::lighttpd
