// Page commands of the machine status, the network search, the web server and the logs.
#include <iostream>

#include <fmt/format.h>

#include "legacy/lighttpd/lighttpd.hpp"
#include "legacy/logs/logs.hpp"
#include "main/commands.hpp"
#include "main/status.hpp"
#include "network/scanner/scanner.hpp"
#include "runtime/runtime.hpp"

namespace orvalis::commands {
namespace {

// Turns a void result into the page's answer: null on success, the error text unchanged otherwise.
Result<Json> null_or(const Result<void>& r) {
    if (!r) return fail(r.error());
    return Json(nullptr);
}

}  // namespace

Answer initialiser(App& app) {
    auto first_read = status::read_server_status(app);
    status::ServerStatus first = co_await std::move(first_read);
    // On a non-server machine, or when the web server already answers, the first reading is the
    // answer and nothing is started.
    if (!first.est_serveur_legacy || first.lighttpd_actif) co_return status::to_json(first);
    if (auto started = lighttpd::start_lighttpd(app.inst); !started) {
        // A failed start is only logged to stderr; initialiser still answers the first reading and
        // does not fail.
        std::cerr << fmt::format("[lighttpd] démarrage échoué : {}\n", started.error()) << std::flush;
        co_return status::to_json(first);
    }
    // The started server is given START_SETTLE_DELAY before the second reading.
    co_await runtime::sleep_for(lighttpd::START_SETTLE_DELAY);
    auto second_read = status::read_server_status(app);
    status::ServerStatus second = co_await std::move(second_read);
    co_return status::to_json(second);
}

Answer rafraichir_etat(App& app) {
    auto read = status::read_server_status(app);
    status::ServerStatus s = co_await std::move(read);
    co_return status::to_json(s);
}

Answer scanner_serveurs(App& app) {
    // The scan covers the /24 of local_ipv4, so an address override also moves the scan.
    auto scan = scanner::scan_servers(status::local_ipv4(app));
    std::vector<scanner::ScannedServer> found = co_await std::move(scan);
    co_return scanner::to_json(found);
}

// start_lighttpd is called directly and not awaited, unlike the stop and restart commands.
Answer demarrer_serveur(App& app) { co_return null_or(lighttpd::start_lighttpd(app.inst)); }

Answer arreter_serveur(App& app) {
    auto stop = lighttpd::stop_lighttpd_task(app.rt, app.inst);
    auto r = co_await std::move(stop);
    co_return null_or(r);
}

Answer redemarrer_serveur(App& app) {
    auto restart = lighttpd::restart_lighttpd(app.rt, app.inst);
    auto r = co_await std::move(restart);
    co_return null_or(r);
}

Answer verifier_port_conf(App& app) {
    // The installation is copied so the blocking job owns its own value.
    platform::Installation inst = app.inst;
    auto check = [inst] { return lighttpd::check_lighttpd_port(inst); };
    auto task = runtime::run_blocking(app.rt, check);
    auto checked = co_await std::move(task);
    if (checked) co_return lighttpd::to_json(*checked);
    // A check that did not complete still answers a port report, carrying the configuration path
    // and the cancelled message, not a failure.
    lighttpd::PortCheckResult fallback;
    fallback.chemin = app.inst.lighttpd_conf.string();
    fallback.erreur = "Tâche de vérification annulée.";
    co_return lighttpd::to_json(fallback);
}

Answer restaurer_port_conf(App& app) {
    platform::Installation inst = app.inst;
    auto rewrite = [inst] { return lighttpd::rewrite_lighttpd_port(inst, platform::SERVER_PORT); };
    // The port is written back to SERVER_PORT; the restart runs only if that write succeeded.
    auto task = runtime::run_blocking_result(app.rt, "Tâche d'écriture annulée", std::move(rewrite));
    Result<void> step = co_await std::move(task);
    if (step) {
        auto restart = lighttpd::restart_lighttpd(app.rt, app.inst);
        step = co_await std::move(restart);
    }
    if (!step) co_return fail(step.error());
    // The final check runs directly on this task, not on the blocking pool.
    co_return lighttpd::to_json(lighttpd::check_lighttpd_port(app.inst));
}

namespace {

// A log task on the blocking pool: its report, its error unchanged, or "{cancelled} : {description}"
// for a task that did not complete.
template <class Report>
Answer run_log_task(App& app, Result<Report> (*work)(const platform::Installation&), std::string cancelled) {
    platform::Installation inst = app.inst;
    // The installation is copied into the job, and `work` is called with it on the blocking pool.
    auto job = [inst, work] { return work(inst); };
    auto task = runtime::run_blocking_result(app.rt, std::move(cancelled), std::move(job));
    auto done = co_await std::move(task);
    if (!done) co_return fail(done.error());
    co_return logs::to_json(*done);
}

}  // namespace

// Both log commands share run_log_task and differ only in the work and the cancelled words.
Answer scanner_logs(App& app) { return run_log_task(app, &logs::scan_logs, "Tâche d'analyse annulée"); }

Answer nettoyer_logs(App& app) { return run_log_task(app, &logs::clean_logs, "Tâche de nettoyage annulée"); }

}  // namespace orvalis::commands
