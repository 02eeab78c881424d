// Page command of the database restore.
#include "legacy/backup/params.hpp"
#include "legacy/backup/restore.hpp"
#include "legacy/lighttpd/lighttpd.hpp"
#include "main/commands.hpp"

namespace orvalis::commands {
namespace fs = std::filesystem;

Answer restaurer_bdd(App& app, std::string fichier, std::optional<std::string> code_app_manuel) {
    auto config_dir = platform::resolve_config_dir(app.folders);
    if (!config_dir) co_return fail(config_dir.error());
    auto params = backup::read_params(*config_dir);
    if (!params) co_return fail(params.error());
    const fs::path backup_dir = backup::resolve_backup_dir(*params, app.folders, app.inst);

    // One set-up of the database access for the code read, the safety backup and the restore.
    const backup::DbSession db(backup::make_db_env(app.inst));
    auto code_task = backup::read_code_app_task(app.rt, db);
    auto code = co_await std::move(code_task);
    if (!code) co_return failf("Tâche annulée : {}", code.error());
    // Unreadable here, the code must be typed by the user (the restore says so).
    std::optional<std::string> installation_code;
    if (*code) installation_code = std::move(**code);

    // The web server is kept off the database while it is replaced.
    auto probe = lighttpd::is_lighttpd_running();
    const bool was_running = co_await std::move(probe);
    if (was_running) (void)lighttpd::stop_lighttpd(app.inst);

    auto restore = backup::restore_task(app.rt, db, std::move(fichier), backup_dir, std::move(installation_code),
                                        std::move(code_app_manuel));
    auto result = co_await std::move(restore);
    // A restore task that did not complete leaves the database in an unknown state: the web
    // server stays stopped.
    if (!result) co_return failf("Tâche de restauration annulée : {}", result.error());
    if (was_running) (void)lighttpd::start_lighttpd(app.inst);
    if (!*result) co_return fail(result->error());
    co_return backup::to_json(**result);
}

}  // namespace orvalis::commands
