#include "updater/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/mysql_tools.hpp"
#include "util/fd.hpp"
#include "updater/install/extract.hpp"
#include "updater/install/file_ops.hpp"
#include "updater/install/journal.hpp"
#include "updater/install/progress.hpp"
#include "updater/install/schema_sync.hpp"
#include "util/text.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

Json to_json(const InstallReport& r) {
    Json j;
    j["version"] = r.version;
    j["etapes"] = r.etapes;
    j["backup_mysql"] = opt_json(r.backup_mysql);
    j["duree_ms"] = r.duree_ms;
    j["message"] = r.message;
    return j;
}

std::string_view without_sha256_prefix(std::string_view expected) {
    if (expected.starts_with(SHA256_PREFIX)) expected.remove_prefix(SHA256_PREFIX.size());
    return expected;
}

bool digest_matches(std::string_view expected, std::string_view computed) {
    expected = without_sha256_prefix(expected);
    return !expected.empty() && text::iequals_ascii(expected, computed);
}

namespace {

asio::awaitable<void> send_failure_report(runtime::Runtime& rt, std::optional<fs::path> ca_file, std::string base_url,
                                          std::string token, std::string code_app, std::string secret_key,
                                          std::string version, std::string error) {
    const updater::ClientEnv env{rt, std::move(ca_file)};
    const updater::UpdateClientParams p{base_url, code_app, secret_key, token, version};
    auto confirming = updater::confirm_install(env, p, REPORT_FAIL, error);
    auto ignored = co_await std::move(confirming);
    (void)ignored;
}

}  // namespace

std::string report_install_failure(const InstallEnv& env, const updater::UpdateConfig& cfg, std::string_view code_app,
                                   std::string_view version, std::string error) {
    env.rt.spawn(send_failure_report(env.rt, env.ca_file, env.server_url, env.token, std::string(code_app),
                                     cfg.secret_key, std::string(version), error));
    return error;
}

namespace {

// The schema document, read into what the synchronisation uses while its text arrives.
asio::awaitable<Result<SchemaDocument>> download_schema(const updater::ClientEnv& env, updater::UpdateClientParams p) {
    auto requesting = updater::fetch_schema(env, p);
    auto resp = co_await std::move(requesting);
    if (!resp) co_return fail(resp.error());
    auto receiving = receive_schema_document(env.rt, *resp, updater::MAX_DOCUMENT_BYTES);
    co_return co_await std::move(receiving);
}

}  // namespace

asio::awaitable<Result<RunFile>> fetch_package(const updater::ClientEnv& env, updater::UpdateClientParams p,
                                               const platform::PrivateFolder& temp, file::UniqueFd work,
                                               shell::Shell& shell) {
    auto getting = updater::fetch_package(env, p);
    auto resp = co_await std::move(getting);
    if (!resp) co_return fail(resp.error());
    const std::optional<std::uint64_t> total = resp->content_length();

    // The work folder again: it may have gone since the run made it.
    auto folder = keep_work_folder(temp, p.version, std::move(work));
    if (!folder) co_return failf("Création dossier temp : {}", folder.error());
    // An earlier run's package goes first, so that a new attempt needs room for one package, not
    // two (this one replaces it when the run ends anyway). Only the name goes: a link is not
    // followed, and a folder of that name stays.
    (void)::unlinkat(folder->get(), PACKAGE_FILE_NAME, 0);
    auto package = RunFile::create(folder->get(), PACKAGE_FILE_NAME);
    if (!package) co_return failf("Écriture du zip : {}", package.error());
    const int fd = package->fd();

    // Each piece is written and reported here, in this task, as the client delivers it.
    std::uint64_t count = 0;
    std::optional<std::string> write_error;
    emit_download_progress(shell, count, total);
    auto receiving = resp->for_each_piece([&](std::string_view piece) {
        if (auto w = file::write_all(fd, piece); !w) {
            write_error = w.error();
            return false;
        }
        count += piece.size();
        emit_download_progress(shell, count, total);
        return true;
    });
    auto received = co_await std::move(receiving);
    if (write_error) co_return failf("Écriture du zip : {}", *write_error);
    if (!received) co_return failf("Lecture du zip : {}", received.error());
    co_return std::move(*package);
}

namespace {

// One step of the pipeline. `start` and `ok` name the rows of PROGRESS_STEPS sent before and after
// the work (empty: none); `line` is its journal line; `prefix` goes in front of the work's error
// (empty: the text as it is); `cancelled` words a blocking task that did not complete, which is
// never reported.
struct Step {
    std::string_view start;
    std::string_view ok;
    std::string_view line;
    std::string_view prefix;
    bool reported = false;
    std::string_view cancelled;
};

// In the order of a run. Steps whose success is worded from their result leave `ok` and `line` to
// StepRunner::done.
constexpr Step SETTINGS{};
constexpr Step RESUME{.start = "resume_preserves", .prefix = RESUME_TEXT};
constexpr Step PRACTICE_CODE{.ok = "config", .line = "Configuration lue", .cancelled = "Tâche annulée"};
constexpr Step BACKUP_FOLDER{.start = "backup_mysql", .prefix = "Création dossier backup"};
// Before anything changes, as the backup folder's own failures: not reported.
constexpr Step RECORD_NAMES{.prefix = "Enregistrement de l'installation en cours"};
constexpr Step DATABASE_BACKUP{.prefix = "Backup MySQL", .reported = true, .cancelled = "Tâche backup annulée"};
constexpr Step PRESERVATION{.start = "backup_preserves",
                            .ok = "backup_preserves_ok",
                            .line = "Chemins protégés sauvegardés",
                            .prefix = "Backup chemins",
                            .reported = true};
constexpr Step WORK_FOLDER{.prefix = "Création temp", .reported = true};
constexpr Step SCHEMA_DOWNLOAD{.start = "download_schema",
                               .ok = "download_schema_ok",
                               .line = "schema.json téléchargé",
                               .prefix = "Téléchargement schema",
                               .reported = true};
constexpr Step MIGRATION_DOWNLOAD{
    .start = "download_migration", .prefix = "Téléchargement migration", .reported = true};
constexpr Step PACKAGE_DOWNLOAD{.start = "download_zip",
                                .ok = "download_zip_ok",  // the row's detail: "0 %"
                                .line = "package.zip téléchargé",
                                .prefix = "Téléchargement zip",
                                .reported = true};
constexpr Step CHECKSUM{.start = "checksum",
                        .ok = "checksum_ok",
                        .line = "Checksum SHA-256 vérifié",
                        .reported = true,
                        .cancelled = "Tâche SHA annulée"};
constexpr Step MIGRATION_WRITE{.start = "migration", .prefix = "Écriture migration.sql", .reported = true};
constexpr Step MIGRATION{.ok = "migration_ok",
                         .line = "migration.sql appliqué",
                         .prefix = "Migration SQL",
                         .reported = true,
                         .cancelled = "Tâche migration annulée"};
constexpr Step SCHEMA_SYNC{.start = "schema_sync", .prefix = "CREATE depuis schema", .reported = true};
constexpr Step RECORD{.prefix = "Enregistrement de l'installation en cours", .reported = true};
constexpr Step EXTRACTION{.start = "extract",
                          .ok = "extract_ok",
                          .line = "Fichiers PHP extraits dans htdocs/",
                          .prefix = "Extraction zip",
                          .reported = true,
                          .cancelled = "Tâche extraction annulée"};
constexpr Step RESTORATION{.start = "restore_preserves",
                           .ok = "restore_preserves_ok",
                           .line = "Chemins protégés restaurés",
                           .prefix = "Restauration",
                           .reported = true};
constexpr Step CONFIRMATION{.start = "confirm", .ok = "done"};

// What a step's work gives: a Result, or a blocking task's outcome holding one, either of them
// possibly to be awaited.
template <class R>
struct WorkResult;
template <class T>
struct WorkResult<Result<T>> {
    using value = T;
};
template <class T>
struct WorkResult<runtime::TaskResult<Result<T>>> {
    using value = T;
};
template <class R, class E>
struct WorkResult<asio::awaitable<R, E>> : WorkResult<R> {};
template <class Work>
using StepValue = typename WorkResult<std::invoke_result_t<Work&>>::value;

template <class R>
constexpr bool is_awaitable = false;
template <class R, class E>
constexpr bool is_awaitable<asio::awaitable<R, E>> = true;

std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& l : lines) {
        if (!joined.empty()) joined += ETAPES_SEPARATOR;
        joined += l;
    }
    return joined;
}

// Runs the steps of one installation and keeps its journal.
class StepRunner {
public:
    StepRunner(const InstallEnv& env, std::string_view version) : env_(env), version_(version) {}

    // Failures of reported steps go to the update server with these settings and this code; no
    // reported step runs before they are known.
    void report_with(const updater::UpdateConfig& cfg, std::string_view code_app) {
        cfg_ = &cfg;
        code_app_ = code_app;
    }

    // Sends the step's start event, runs its work, then sends its "ok" event and adds its line, or
    // answers its error with the step's prefix.
    template <class Work>
    asio::awaitable<Result<StepValue<Work>>> run(const Step& s, Work work) {
        if (!s.start.empty()) emit_step(env_.shell, s.start);
        auto outcome = work();
        if constexpr (is_awaitable<decltype(outcome)>) {
            auto got = co_await std::move(outcome);
            co_return settle(s, std::move(got));
        } else {
            co_return settle(s, std::move(outcome));
        }
    }

    // The "ok" event and the line of a step whose success is worded from its result.
    void done(std::string_view ok, std::string line, std::optional<std::string_view> detail = std::nullopt) {
        emit_step(env_.shell, ok, detail);
        lines_.push_back(std::move(line));
    }

    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> take_lines() { return std::move(lines_); }

private:
    // A blocking task's outcome; as the more specific form it is chosen over the plain Result below.
    template <class T>
    Result<T> settle(const Step& s, runtime::TaskResult<Result<T>> task) {
        if (!task) return fail(runtime::cancelled_text(s.cancelled, task.error()));
        return settle(s, std::move(*task));
    }

    template <class T>
    Result<T> settle(const Step& s, Result<T> r) {
        if (!r) {
            std::string text = s.prefix.empty() ? std::move(r.error()) : fmt::format("{} : {}", s.prefix, r.error());
            if (s.reported) text = report_install_failure(env_, *cfg_, code_app_, version_, std::move(text));
            return fail(std::move(text));
        }
        if (!s.ok.empty()) emit_step(env_.shell, s.ok);
        if (!s.line.empty()) lines_.emplace_back(s.line);
        return r;
    }

    const InstallEnv& env_;
    std::string_view version_;
    const updater::UpdateConfig* cfg_ = nullptr;
    std::string_view code_app_;
    std::vector<std::string> lines_;
};

Result<updater::UpdateConfig> read_update_settings(const platform::UserFolders& folders) {
    if (!folders.config_dir) return failf("Dossier de config introuvable : {}", folders.config_dir.error());
    auto loaded = updater::load_update_config(*folders.config_dir, folders.data_dir);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail("Mises à jour pas encore configurées.");
    return std::move(**loaded);
}

// The package's digest, checked against the expected one.
Result<std::string> checked_digest(int package_fd, std::string_view expected) {
    auto digest = hash_fd_sha256(package_fd);
    if (digest && !digest_matches(expected, *digest))
        return failf("Checksum invalide. Attendu {}, obtenu {}", without_sha256_prefix(expected), *digest);
    return digest;
}

}  // namespace

// g++ 12 takes asio's recycling frame allocator for a mismatched new/delete pair in a coroutine of
// this size; the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<InstallReport>> install_update(const InstallEnv& env, std::string version,
                                                      std::string expected_digest) {
    const auto started = std::chrono::steady_clock::now();

    // The version goes into two folder names and a request header: a NUL would cut the names, a
    // line break would add a header.
    if (std::ranges::any_of(version, text::is_ascii_control)) co_return fail(INVALID_VERSION_TEXT);

    // One installation at a time on this installation root, whoever starts it: a second run is
    // refused at once, before any event of its own, so that the running one's progress stays the
    // only one the pages show.
    auto locked = lock_installation(env.inst.root);
    if (!locked) co_return fail(locked.error());
    const InstallLock installing = std::move(*locked);
    StepRunner steps(env, version);
    emit_step(env.shell, "init");

    // An installation cut short is finished first, before anything is read from the installation
    // (its connect.php may be the package's).
    auto record = with_step(read_install_record(env.inst.root), RESUME_TEXT);
    if (!record) co_return fail(record.error());
    if (*record) {
        auto resuming = steps.run(RESUME, [&]() -> Result<void> {
            if (auto r = finish_interrupted_installation(env.inst, **record); !r) return fail(r.error());
            return {};
        });
        if (auto r = co_await std::move(resuming); !r) co_return fail(r.error());
        const std::string copies = display((*record)->preservation);
        steps.done("resume_preserves_ok",
                   fmt::format("Installation interrompue reprise : chemins protégés restaurés depuis {}", copies),
                   copies);
    }

    auto reading_settings = steps.run(SETTINGS, [&] { return read_update_settings(env.folders); });
    auto settings = co_await std::move(reading_settings);
    if (!settings) co_return fail(settings.error());
    const updater::UpdateConfig cfg = std::move(*settings);

    // One set-up of the database access for every step below.
    const backup::DbSession db_env(backup::make_db_env(env.inst));
    auto reading_code = steps.run(PRACTICE_CODE, [&] {
        return backup::read_code_app_task(env.rt, db_env, std::string(PRACTICE_CODE.cancelled));
    });
    auto code = co_await std::move(reading_code);
    if (!code) co_return fail(code.error());
    const std::string code_app = std::move(*code);
    steps.report_with(cfg, code_app);

    // The temporary folder is checked along its path once, here; every folder of the run is then
    // made through its descriptor.
    std::optional<platform::PrivateFolder> temp;
    auto creating_backup_folder = steps.run(BACKUP_FOLDER, [&]() -> Result<fs::path> {
        auto checked = platform::private_temp_dir(env.folders.temp);
        if (!checked) return fail(checked.error());
        temp = std::move(*checked);
        return create_update_backup_folder(*temp, version);
    });
    auto backup_folder = co_await std::move(creating_backup_folder);
    if (!backup_folder) co_return fail(backup_folder.error());
    const fs::path preservation = *backup_folder / PRESERVE_FOLDER_NAME;
    // The record will have to name these copies: one it could not write would stop the run after
    // the database has changed, so it is known now, before anything changes.
    auto checking_names = steps.run(RECORD_NAMES, [&] {
        return check_record_names(env.inst.root, InstallRecord{version, preservation, {}});
    });
    if (auto r = co_await std::move(checking_names); !r) co_return fail(r.error());

    // The backup's own error is reported under the step's prefix, a task that did not complete is not.
    auto backing_up = steps.run(DATABASE_BACKUP, [&] {
        return runtime::run_blocking(env.rt, [db_env, folder = *backup_folder, code_app] {
            return backup::backup_database(db_env, folder, code_app, backup::BackupKind::before_update);
        });
    });
    auto backup = co_await std::move(backing_up);
    if (!backup) co_return fail(backup.error());
    steps.done("backup_mysql_ok", fmt::format("Backup MySQL OK ({})", backup->fichier), backup->fichier);

    auto preserving = steps.run(PRESERVATION, [&] { return preserve_paths(env.inst.htdocs, preservation); });
    auto saved = co_await std::move(preserving);
    if (!saved) co_return fail(saved.error());

    auto creating_work = steps.run(WORK_FOLDER, [&] { return create_work_folder(*temp, version); });
    auto work = co_await std::move(creating_work);
    if (!work) co_return fail(work.error());

    const updater::ClientEnv client_env{env.rt, env.ca_file};
    const updater::UpdateClientParams params{env.server_url, code_app, cfg.secret_key, env.token, version};

    auto getting_schema = steps.run(SCHEMA_DOWNLOAD, [&] { return download_schema(client_env, params); });
    auto schema = co_await std::move(getting_schema);
    if (!schema) co_return fail(schema.error());

    auto getting_migration = steps.run(MIGRATION_DOWNLOAD,
                                       [&] { return updater::fetch_migration(client_env, params); });
    auto migration = co_await std::move(getting_migration);
    if (!migration) co_return fail(migration.error());
    if (*migration)
        steps.done("download_migration_ok", "migration.sql téléchargé");
    else
        steps.done("download_migration_skip", "Pas de migration.sql pour cette version");

    // The package is the run's own file, written, hashed and extracted through one descriptor; it
    // takes the name package.zip when the run ends.
    auto downloading = steps.run(PACKAGE_DOWNLOAD,
                                 [&] { return fetch_package(client_env, params, *temp, std::move(*work), env.shell); });
    auto package = co_await std::move(downloading);
    if (!package) co_return fail(package.error());

    auto hashing = steps.run(CHECKSUM, [&] {
        return runtime::run_blocking(
            env.rt, [fd = package->fd(), &expected_digest] { return checked_digest(fd, expected_digest); });
    });
    if (auto r = co_await std::move(hashing); !r) co_return fail(r.error());

    if (*migration) {
        // The client reads the downloaded text through the run's own file, never by a name that
        // something else could have changed; the file takes the name migration.sql once applied.
        auto writing = steps.run(MIGRATION_WRITE,
                                 [&] { return write_run_file(package->folder(), MIGRATION_FILE_NAME, **migration); });
        auto script_file = co_await std::move(writing);
        if (!script_file) co_return fail(script_file.error());
        std::string().swap(**migration);  // the client reads the file: the text is held once
        const fs::path script = script_file->reading_path();
        auto migrating = steps.run(MIGRATION, [&] {
            return runtime::run_blocking(env.rt, [db_env, script] { return apply_migration(db_env, script); });
        });
        if (auto r = co_await std::move(migrating); !r) co_return fail(r.error());
    }

    auto syncing = steps.run(SCHEMA_SYNC, [&] { return sync_schema(env.rt, db_env, *schema); });
    auto counts = co_await std::move(syncing);
    if (!counts) co_return fail(counts.error());
    steps.done(
        "schema_sync_ok",
        fmt::format("{} table(s) + {} colonne(s) + {} trigger(s) ajouté(s) depuis schema.json", counts->tables,
                    counts->columns, counts->triggers),
        fmt::format("{} table(s), {} colonne(s), {} trigger(s)", counts->tables, counts->columns, counts->triggers));

    // From here on htdocs changes: the record says so, and where the copies are, until the
    // restoration is done, so that a run cut at any point is finished by whoever comes next.
    const InstallRecord under_way{version, preservation, std::move(*saved)};
    auto recording = steps.run(RECORD, [&] { return write_install_record(env.inst.root, under_way); });
    if (auto r = co_await std::move(recording); !r) co_return fail(r.error());

    auto extracting = steps.run(EXTRACTION, [&] {
        return runtime::run_blocking(env.rt,
                                     [fd = package->fd(), inst = env.inst] { return extract_package_fd(fd, inst); });
    });
    if (auto r = co_await std::move(extracting); !r) {
        // The practice's files go back at once; should that fail too, the record stays for the
        // next run or start to finish.
        (void)finish_interrupted_installation(env.inst, under_way);
        co_return fail(r.error());
    }

    auto restoring = steps.run(RESTORATION, [&]() -> Result<void> {
        if (auto r = restore_from_record(env.inst, under_way); !r) return fail(r.error());
        return {};
    });
    if (auto r = co_await std::move(restoring); !r) co_return fail(r.error());

    // The installation has succeeded whatever the server answers to its confirmation.
    auto confirming = steps.run(CONFIRMATION, [&]() -> asio::awaitable<Result<void>> {
        const std::string joined = join_lines(steps.lines());  // outlives the request, which only views it
        auto sending = updater::confirm_install(client_env, params, REPORT_OK, joined);
        auto ignored = co_await std::move(sending);
        (void)ignored;
        co_return Result<void>{};
    });
    auto confirmed = co_await std::move(confirming);
    (void)confirmed;

    const auto elapsed = std::chrono::steady_clock::now() - started;
    InstallReport report{
        version, steps.take_lines(), display(*backup_folder),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        INSTALL_SUCCESS_MESSAGE};
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace orvalis::install
