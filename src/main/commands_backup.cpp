// Page commands of the backups, the backup folder and the backup settings.
#include "legacy/backup/backup.hpp"
#include "legacy/backup/params.hpp"
#include "main/commands.hpp"
#include "util/text.hpp"

namespace orvalis::commands {
namespace fs = std::filesystem;

namespace {

// The words handed to both backup tasks of sauvegarder_bdd, used for a task that did not complete.
constexpr const char* CANCELLED_TEXT = "Tâche de sauvegarde annulée";

}  // namespace

// The backup place is resolved first, so a folder that cannot be resolved fails the command before
// the database is touched.
Answer sauvegarder_bdd(App& app) {
    auto place = backup::backup_place(app.folders, app.inst);
    if (!place) co_return fail(place.error());
    // One database session serves both steps; the backup is started only after the code read has
    // finished, because it takes that code.
    const backup::DbSession db(backup::make_db_env(app.inst));
    auto reading = backup::read_code_app_task(app.rt, db, CANCELLED_TEXT);
    auto code = co_await std::move(reading);
    if (!code) co_return fail(code.error());
    auto backing_up = backup::manual_backup_task(app.rt, db, place->folder, std::move(*code), CANCELLED_TEXT);
    auto result = co_await std::move(backing_up);
    if (!result) co_return fail(result.error());
    co_return backup::to_json(*result);
}

// Each folder entry is converted by backup::to_json; an empty folder answers an empty JSON array,
// not null.
Answer lister_sauvegardes(App& app) {
    auto place = backup::backup_place(app.folders, app.inst);
    if (!place) co_return fail(place.error());
    auto entries = backup::list_backup_folder(place->folder);
    if (!entries) co_return fail(entries.error());
    Json list = Json::array();
    for (const auto& e : *entries) list.push_back(backup::to_json(e));
    co_return list;
}

Answer dossier_sauvegarde_defaut(App& app) {
    // Settings that cannot be read give the default folder.
    auto place = backup::backup_place(app.folders, app.inst);
    // The folder is moved out of `place`, which is not used again; this command has no failure
    // path of its own.
    const fs::path folder = place ? std::move(place->folder.path)
                                  : backup::resolve_backup_dir({}, app.folders, app.inst);
    co_return Json(text::lossy_utf8(folder.string()));
}

// The folder dialog on the blocking pool; it starts in `actuel` when that folder exists. The error:
// the task did not complete.
static asio::awaitable<runtime::TaskResult<std::optional<fs::path>>> pick_backup_dir_task(
    App& app, std::optional<std::string> actuel) {
    // The shell is captured by reference and `actuel` by value, so the job owns its start folder.
    return runtime::run_blocking(app.rt, [&sh = app.shell, actuel = std::move(actuel)] {
        std::optional<fs::path> start;
        std::error_code ec;
        // An absent, empty or non-directory `actuel` gives no start folder; the error_code form
        // turns a filesystem error into "not a directory" instead of throwing.
        if (actuel && !actuel->empty() && fs::is_directory(*actuel, ec)) start = fs::path(*actuel);
        return sh.pick_folder("Choisir le dossier de sauvegarde", start);
    });
}

Answer choisir_dossier_sauvegarde(App& app, std::optional<std::string> actuel) {
    auto task = pick_backup_dir_task(app, std::move(actuel));
    auto chosen = co_await std::move(task);
    // A task that did not complete and a dialog closed without a choice both answer null, so the
    // page cannot tell them apart.
    if (!chosen || !*chosen) co_return Json(nullptr);
    co_return Json(text::lossy_utf8((*chosen)->string()));
}

// The configuration folder is resolved before the read; either failure is passed through
// unchanged.
Answer params_lire(App& app) {
    auto dir = platform::resolve_config_dir(app.folders);
    if (!dir) co_return fail(dir.error());
    auto params = backup::read_params(*dir);
    if (!params) co_return fail(params.error());
    co_return backup::params_to_json(*params);
}

Answer params_sauvegarder(App& app, const Json& cfg) {
    auto params = backup::params_from_json(cfg);
    // A `cfg` that does not parse fails with the argument error carrying the parser's detail,
    // before the configuration folder is looked up.
    if (!params) co_return fail(argument_error_text("cfg", "params_sauvegarder", params.error()));
    auto dir = platform::resolve_config_dir(app.folders);
    if (!dir) co_return fail(dir.error());
    if (auto r = backup::write_params(*dir, *params); !r) co_return fail(r.error());
    // Success answers null.
    co_return Json(nullptr);
}

}  // namespace orvalis::commands
