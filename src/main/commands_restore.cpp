// Page command of the database restore.
#include "legacy/backup/params.hpp"
#include "legacy/backup/restore.hpp"
#include "legacy/lighttpd/lighttpd.hpp"
#include "main/commands.hpp"

namespace orvalis::commands {

Answer restaurer_bdd(App& app, std::string fichier, std::optional<std::string> code_app_manuel) {
    auto place = backup::backup_place(app.folders, app.inst);
    if (!place) co_return fail(place.error());

    // One set-up of the database access for the code read, the safety backup and the restore.
    const backup::DbSession db(backup::make_db_env(app.inst));
    auto read_code = [db] { return backup::read_code_app(db); };
    auto reading = runtime::run_blocking(app.rt, std::move(read_code));
    auto code = co_await std::move(reading);
    if (!code) co_return fail(runtime::cancelled_text("Tâche annulée", code.error()));
    // Unreadable here, the code must be typed by the user (the restore says so).
    std::optional<std::string> installation_code;
    if (*code) installation_code = std::move(**code);

    // The web server is kept off the database while it is replaced.
    auto probe = lighttpd::is_lighttpd_running();
    const bool was_running = co_await std::move(probe);
    if (was_running) {
        auto stopping = lighttpd::stop_lighttpd_task(app.rt, app.inst);
        (void)co_await std::move(stopping);
    }

    auto restore = [db, fichier = std::move(fichier), backup_dir = std::move(place->folder),
                    installation_code = std::move(installation_code), typed_code = std::move(code_app_manuel)] {
        return backup::restore_database(db, fichier, backup_dir, installation_code, typed_code);
    };
    auto restoring = runtime::run_blocking(app.rt, std::move(restore));
    auto result = co_await std::move(restoring);
    // A restore task that did not complete leaves the database in an unknown state: the web
    // server stays stopped.
    if (!result) co_return fail(runtime::cancelled_text("Tâche de restauration annulée", result.error()));
    if (was_running) (void)lighttpd::start_lighttpd(app.inst);
    if (!*result) co_return fail(result->error());
    co_return backup::to_json(**result);
}

}  // namespace orvalis::commands
