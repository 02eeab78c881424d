#include "updater/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/mysql_tools.hpp"
#include "updater/api/requests.hpp"
#include "updater/install/extract.hpp"
#include "updater/install/file_ops.hpp"
#include "updater/install/journal.hpp"
#include "updater/install/progress.hpp"
#include "updater/install/schema_sync.hpp"
#include "util/fd.hpp"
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

// A failure, sent to the update server in the background: the texts are held, since the request
// outlives the step that failed.
asio::awaitable<void> send_failure_report(updater::ClientEnv env, updater::OwnedClientParams p, std::string error) {
    auto confirming = updater::confirm_install(env, p.view(), REPORT_FAIL, error);
    auto ignored = co_await std::move(confirming);
    (void)ignored;
}

// Sends the failure in the background and returns the text unchanged.
std::string report_install_failure(const updater::ClientEnv& env, updater::UpdateClientParams p, std::string error) {
    auto sending = send_failure_report(env, updater::OwnedClientParams(p), error);
    env.rt.spawn(std::move(sending));
    return error;
}

// The schema document, read into what the synchronisation uses while its text arrives.
asio::awaitable<Result<SchemaDocument>> download_schema(const updater::ClientEnv& env, updater::UpdateClientParams p) {
    auto requesting = updater::fetch_schema(env, p);
    auto resp = co_await std::move(requesting);
    if (!resp) co_return fail(resp.error());
    auto receiving = receive_schema_document(env.rt, *resp, updater::MAX_DOCUMENT_BYTES);
    co_return co_await std::move(receiving);
}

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

// The Result a step's work comes to: its own, or the one inside a blocking task's outcome.
template <class R>
struct Settled {
    using type = R;
};
template <class T>
struct Settled<runtime::TaskResult<Result<T>>> {
    using type = Result<T>;
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& l : lines) {
        if (!joined.empty()) joined += ETAPES_SEPARATOR;
        joined += l;
    }
    return joined;
}

// What every step after the settings works with: the installation's environment, the database
// access (set up once), the update settings, the practice's code and the update server's client.
struct Run {
    const InstallEnv& env;
    std::string_view version;
    backup::DbSession db;
    updater::UpdateConfig cfg;
    std::string code_app;
    updater::ClientEnv client;

    // The texts of every request of this run, viewed in this record.
    updater::UpdateClientParams params() const {
        return {env.server_url, code_app, cfg.secret_key, env.token, version};
    }
};

// Runs the steps of one installation and keeps its journal.
class StepRunner {
public:
    explicit StepRunner(shell::Shell& shell) : shell_(shell) {}

    // Failures of reported steps go to the update server with the run's settings; no reported
    // step runs before they are known.
    void report_with(const Run& run) { run_ = &run; }

    // Sends the step's start event, does its work, then sends its "ok" event and adds its line, or
    // answers its error with the step's prefix.
    template <class Work>
    auto run(const Step& s, Work work) {
        start(s);
        return settle(s, work());
    }

    // The same for work to be awaited (started only once the start event is sent).
    template <class R>
    asio::awaitable<typename Settled<R>::type> await(const Step& s, asio::awaitable<R> work) {
        start(s);
        auto got = co_await std::move(work);
        co_return settle(s, std::move(got));
    }

    // The "ok" event and the line of a step whose success is worded from its result.
    void done(std::string_view ok, std::string line, std::optional<std::string_view> detail = std::nullopt) {
        emit_step(shell_, ok, detail);
        lines_.push_back(std::move(line));
    }

    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> take_lines() { return std::move(lines_); }

private:
    void start(const Step& s) {
        if (!s.start.empty()) emit_step(shell_, s.start);
    }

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
            if (s.reported) text = report_install_failure(run_->client, run_->params(), std::move(text));
            return fail(std::move(text));
        }
        if (!s.ok.empty()) emit_step(shell_, s.ok);
        if (!s.line.empty()) lines_.emplace_back(s.line);
        return r;
    }

    shell::Shell& shell_;
    const Run* run_ = nullptr;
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
        return failf("Checksum invalide. Attendu {}, obtenu {}", text::quoted(without_sha256_prefix(expected)),
                     *digest);
    return digest;
}

// An installation cut short is finished first, before anything is read from the installation
// (its connect.php may be the package's).
Result<void> resume_cut_installation(const InstallEnv& env, StepRunner& steps) {
    auto record = with_step(read_install_record(env.inst.root), RESUME_TEXT);
    if (!record) return fail(record.error());
    if (!*record) return {};
    auto resumed = steps.run(RESUME, [&] { return finish_interrupted_installation(env.inst, **record); });
    if (!resumed) return fail(resumed.error());
    const std::string copies = display((*record)->preservation);
    steps.done("resume_preserves_ok",
               fmt::format("Installation interrompue reprise : chemins protégés restaurés depuis {}", copies), copies);
    return {};
}

// The update settings and the practice's code: what the steps after need.
asio::awaitable<Result<Run>> read_settings(const InstallEnv& env, std::string_view version, StepRunner& steps) {
    auto cfg = steps.run(SETTINGS, [&] { return read_update_settings(env.folders); });
    if (!cfg) co_return fail(cfg.error());
    // One set-up of the database access for every step below.
    const backup::DbSession db(backup::make_db_env(env.inst));
    auto reading = steps.await(PRACTICE_CODE,
                               backup::read_code_app_task(env.rt, db, std::string(PRACTICE_CODE.cancelled)));
    auto code = co_await std::move(reading);
    if (!code) co_return fail(code.error());
    Run run{env, version, db, std::move(*cfg), std::move(*code), updater::ClientEnv{env.rt, env.ca_file}};
    co_return std::move(run);
}

// What the run has kept before anything changes: the checked temporary folder, the backup folder
// with the database's backup, and the practice's own paths copied there, as the record will name
// them.
struct Kept {
    platform::PrivateFolder temp;
    fs::path backup_folder;
    InstallRecord record;
};

asio::awaitable<Result<Kept>> back_up_and_preserve(const Run& run, StepRunner& steps) {
    const InstallEnv& env = run.env;
    // The temporary folder is checked along its path once, here; every folder of the run is then
    // made through its descriptor.
    std::optional<platform::PrivateFolder> temp;
    auto backup_folder = steps.run(BACKUP_FOLDER, [&]() -> Result<fs::path> {
        auto checked = platform::private_temp_dir(env.folders.temp);
        if (!checked) return fail(checked.error());
        temp = std::move(*checked);
        return create_update_backup_folder(*temp, run.version);
    });
    if (!backup_folder) co_return fail(backup_folder.error());
    InstallRecord record{std::string(run.version), *backup_folder / PRESERVE_FOLDER_NAME, {}};
    // The record will have to name these copies: one it could not write would stop the run after
    // the database has changed, so it is known now, before anything changes.
    if (auto r = steps.run(RECORD_NAMES, [&] { return check_record_names(env.inst.root, record); }); !r)
        co_return fail(r.error());

    // The backup's own error is reported under the step's prefix, a task that did not complete is not.
    auto backing_up = steps.await(
        DATABASE_BACKUP, runtime::run_blocking(env.rt, [db = run.db, folder = *backup_folder, code = run.code_app] {
            return backup::backup_database(db, folder, code, backup::BackupKind::before_update);
        }));
    auto backup = co_await std::move(backing_up);
    if (!backup) co_return fail(backup.error());
    steps.done("backup_mysql_ok", fmt::format("Backup MySQL OK ({})", backup->fichier), backup->fichier);

    auto saved = steps.run(PRESERVATION, [&] { return preserve_paths(env.inst.htdocs, record.preservation); });
    if (!saved) co_return fail(saved.error());
    record.saved = std::move(*saved);
    Kept kept{std::move(*temp), std::move(*backup_folder), std::move(record)};
    co_return std::move(kept);
}

// Streams the package piece by piece, one progress event per piece, into a file of the run's own
// in the work folder `work` (made again when its name no longer leads to it) and answers that
// file; a partial download keeps its file too, named package.zip like a complete one.
asio::awaitable<Result<RunFile>> download_package(const Run& run, const platform::PrivateFolder& temp,
                                                  file::UniqueFd work) {
    auto getting = updater::fetch_package(run.client, run.params());
    auto resp = co_await std::move(getting);
    if (!resp) co_return fail(resp.error());
    const std::optional<std::uint64_t> total = resp->content_length();

    // The work folder again: it may have gone since the run made it.
    auto folder = keep_work_folder(temp, run.version, std::move(work));
    if (!folder) co_return failf("Création dossier temp : {}", folder.error());
    // An earlier run's package goes first, so that a new attempt needs room for one package, not
    // two (this one replaces it when the run ends anyway). Only the name goes: a link is not
    // followed, and a folder of that name stays.
    (void)::unlinkat(folder->get(), PACKAGE_FILE_NAME, 0);
    auto package = RunFile::create(folder->get(), PACKAGE_FILE_NAME);
    if (!package) co_return failf("Écriture du zip : {}", package.error());
    const int fd = package->fd();

    // Each piece is written and reported here, in this task, as the client delivers it.
    shell::Shell& shell = run.env.shell;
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

// What the run has downloaded: the schema, the migration script if the version has one, and the
// package, its digest checked. The package is the run's own file, written, hashed and extracted
// through one descriptor; it takes the name package.zip when the run ends.
struct Downloads {
    SchemaDocument schema;
    std::optional<std::string> migration;
    RunFile package;
};

asio::awaitable<Result<Downloads>> download(const Run& run, StepRunner& steps, const platform::PrivateFolder& temp,
                                            std::string_view expected_digest) {
    auto work = steps.run(WORK_FOLDER, [&] { return create_work_folder(temp, run.version); });
    if (!work) co_return fail(work.error());

    auto getting_schema = steps.await(SCHEMA_DOWNLOAD, download_schema(run.client, run.params()));
    auto schema = co_await std::move(getting_schema);
    if (!schema) co_return fail(schema.error());

    auto getting_migration = steps.await(MIGRATION_DOWNLOAD, updater::fetch_migration(run.client, run.params()));
    auto migration = co_await std::move(getting_migration);
    if (!migration) co_return fail(migration.error());
    if (*migration)
        steps.done("download_migration_ok", "migration.sql téléchargé");
    else
        steps.done("download_migration_skip", "Pas de migration.sql pour cette version");

    auto downloading = steps.await(PACKAGE_DOWNLOAD, download_package(run, temp, std::move(*work)));
    auto package = co_await std::move(downloading);
    if (!package) co_return fail(package.error());

    auto hashing = steps.await(CHECKSUM, runtime::run_blocking(run.env.rt, [fd = package->fd(), expected_digest] {
                                   return checked_digest(fd, expected_digest);
                               }));
    if (auto r = co_await std::move(hashing); !r) co_return fail(r.error());
    Downloads got{std::move(*schema), std::move(*migration), std::move(*package)};
    co_return std::move(got);
}

// The migration script, applied by the client from the run's own file, never by a name that
// something else could have changed; the file takes the name migration.sql once applied.
asio::awaitable<Result<void>> migrate(const Run& run, StepRunner& steps, int work_fd, std::string& script) {
    auto script_file = steps.run(MIGRATION_WRITE, [&] { return write_run_file(work_fd, MIGRATION_FILE_NAME, script); });
    if (!script_file) co_return fail(script_file.error());
    std::string().swap(script);  // the client reads the file: the text is held once
    auto migrating = steps.await(MIGRATION,
                                 runtime::run_blocking(run.env.rt, [db = run.db, path = script_file->reading_path()] {
                                     return apply_migration(db, path);
                                 }));
    co_return co_await std::move(migrating);
}

// The database brought to the version (migration, then the schema's additions), then the package
// written into the installation under the record. Answers the record, for the restoration.
asio::awaitable<Result<InstallRecord>> apply(const Run& run, StepRunner& steps, Downloads& got, InstallRecord record) {
    const InstallEnv& env = run.env;
    if (got.migration) {
        auto migrating = migrate(run, steps, got.package.folder(), *got.migration);
        if (auto r = co_await std::move(migrating); !r) co_return fail(r.error());
    }

    auto syncing = steps.await(SCHEMA_SYNC, sync_schema(env.rt, run.db, got.schema));
    auto counts = co_await std::move(syncing);
    if (!counts) co_return fail(counts.error());
    steps.done(
        "schema_sync_ok",
        fmt::format("{} table(s) + {} colonne(s) + {} trigger(s) ajouté(s) depuis schema.json", counts->tables,
                    counts->columns, counts->triggers),
        fmt::format("{} table(s), {} colonne(s), {} trigger(s)", counts->tables, counts->columns, counts->triggers));

    // From here on htdocs changes: the record says so, and where the copies are, until the
    // restoration is done, so that a run cut at any point is finished by whoever comes next.
    if (auto r = steps.run(RECORD, [&] { return write_install_record(env.inst.root, record); }); !r)
        co_return fail(r.error());
    auto extracting = steps.await(EXTRACTION, runtime::run_blocking(env.rt, [fd = got.package.fd(), inst = env.inst] {
                                      return extract_package_fd(fd, inst);
                                  }));
    if (auto r = co_await std::move(extracting); !r) {
        // The practice's files go back at once; should that fail too, the answer says so, and the
        // record stays for the next run or start to finish.
        if (auto back = restore_from_record(env.inst, record); !back)
            co_return failf("{} ; Restauration : {}", r.error(), back.error());
        co_return fail(r.error());
    }
    co_return std::move(record);
}

// The confirmation with the run's step lines: the installation has succeeded whatever the server
// answers to it.
asio::awaitable<Result<void>> confirm(const Run& run, std::string joined) {
    auto sending = updater::confirm_install(run.client, run.params(), REPORT_OK, joined);
    auto ignored = co_await std::move(sending);
    (void)ignored;
    co_return Result<void>{};
}

// The practice's own paths put back, then the confirmation.
asio::awaitable<Result<void>> restore_and_confirm(const Run& run, StepRunner& steps, const InstallRecord& record) {
    auto restored = steps.run(RESTORATION, [&] { return restore_from_record(run.env.inst, record); });
    if (!restored) co_return fail(restored.error());
    auto confirming = steps.await(CONFIRMATION, confirm(run, join_lines(steps.lines())));
    co_return co_await std::move(confirming);
}

}  // namespace

// g++ 12 takes asio's recycling frame allocator for a mismatched new/delete pair in a coroutine of
// this size (its frame, 1.4 KB, holds the result of every phase); the pair is asio's own and
// matches.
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
    StepRunner steps(env.shell);
    emit_step(env.shell, "init");
    if (auto r = resume_cut_installation(env, steps); !r) co_return fail(r.error());

    auto reading = read_settings(env, version, steps);
    auto run = co_await std::move(reading);
    if (!run) co_return fail(run.error());
    steps.report_with(*run);

    auto keeping = back_up_and_preserve(*run, steps);
    auto kept = co_await std::move(keeping);
    if (!kept) co_return fail(kept.error());

    auto downloading = download(*run, steps, kept->temp, expected_digest);
    auto got = co_await std::move(downloading);
    if (!got) co_return fail(got.error());

    auto applying = apply(*run, steps, *got, std::move(kept->record));
    auto record = co_await std::move(applying);
    if (!record) co_return fail(record.error());

    auto finishing = restore_and_confirm(*run, steps, *record);
    if (auto r = co_await std::move(finishing); !r) co_return fail(r.error());

    const auto elapsed = std::chrono::steady_clock::now() - started;
    InstallReport report{
        version, steps.take_lines(), display(kept->backup_folder),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        INSTALL_SUCCESS_MESSAGE};
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace orvalis::install
