#include "updater/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/mysql_tools.hpp"
#include "platform/fd.hpp"
#include "updater/install/extract.hpp"
#include "updater/install/file_ops.hpp"
#include "updater/install/progress.hpp"
#include "platform/fd.hpp"
#include "util/file.hpp"
#include "util/json_read.hpp"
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
    if (expected.empty() || expected.size() != computed.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (low(expected[i]) != low(computed[i])) return false;
    }
    return true;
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
    env.rt.spawn(send_failure_report(env.rt, env.ca_file, env.server_url, env.token,
                                     std::string(code_app), cfg.secret_key, std::string(version), error));
    return error;
}

asio::awaitable<Result<SchemaDocument>> fetch_schema(const updater::ClientEnv& env, updater::UpdateClientParams p) {
    auto getting = updater::send_signed_get(env, updater::build_endpoint_url(p.base_url, "schema"), p.code_app,
                                            p.secret_key, p.token, p.version);
    auto resp = co_await std::move(getting);
    if (!resp) co_return fail(resp.error());
    auto reading = resp->read_text();
    auto text = co_await std::move(reading);
    if (!text) co_return failf("Lecture schema : {}", text.error());
    auto doc = parse_json_sorted(*text);
    if (!doc) co_return failf("schema.json invalide : {}", doc.error());
    co_return std::move(*doc);
}

asio::awaitable<Result<std::optional<std::string>>> fetch_migration(const updater::ClientEnv& env,
                                                                    updater::UpdateClientParams p) {
    const auto signed_headers = updater::sign_request(p.code_app, p.secret_key, p.token);
    std::string url = updater::build_endpoint_url(p.base_url, "migration");
    auto client = updater::build_http_client(env, updater::REQUEST_TIMEOUT);
    if (!client) co_return fail(client.error());
    auto sending = updater::send_request(
        std::move(*client),
        updater::HttpRequest{"GET", std::move(url), updater::signed_header_list(signed_headers, p.version), {}});
    auto resp = co_await std::move(sending);
    if (!resp) co_return failf("Connexion impossible : {}", resp.error());
    if (resp->status() == 404) co_return std::optional<std::string>();
    auto reading = resp->read_text();
    auto body = co_await std::move(reading);
    if (resp->success()) {
        if (!body) co_return failf("Lecture migration : {}", body.error());
        co_return std::optional<std::string>(std::move(*body));
    }
    co_return fail(updater::status_error_text(resp->status(), body.value_or(std::string())));
}

asio::awaitable<Result<void>> fetch_package(const updater::ClientEnv& env, updater::UpdateClientParams p,
                                            fs::path path, shell::Shell& shell) {
    auto getting = updater::send_signed_get(env, updater::build_endpoint_url(p.base_url, "download"), p.code_app,
                                            p.secret_key, p.token, p.version);
    auto resp = co_await std::move(getting);
    if (!resp) co_return fail(resp.error());
    const std::optional<std::uint64_t> total = resp->content_length();

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return failf("Création dossier temp : {}", ec.message());
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) co_return failf("Écriture du zip : {}", file::errno_text(errno));

    // Each piece is written and reported here, in this task, as the client delivers it.
    std::uint64_t count = 0;
    std::optional<std::string> write_error;
    emit_download_progress(shell, count, total);
    auto receiving = resp->for_each_piece([&](std::string_view piece) {
        if (auto w = platform::write_all(fd.get(), piece); !w) {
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
    if (::close(fd.release()) != 0) co_return failf("Écriture du zip : {}", file::errno_text(errno));
    co_return Result<void>{};
}

// g++ 12 takes asio's recycling frame allocator for a mismatched new/delete pair in a coroutine of
// this size; the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<InstallReport>> install_update(const InstallEnv& env, std::string version,
                                                      std::string expected_digest) {
    const auto started = std::chrono::steady_clock::now();
    shell::Shell& sh = env.shell;
    std::vector<std::string> lines;
    emit_step(sh, "init");

    if (!env.folders.config_dir) co_return failf("Dossier de config introuvable : {}", env.folders.config_dir.error());
    const fs::path config_dir = *env.folders.config_dir;

    auto loaded = updater::load_update_config(config_dir, env.folders.data_dir);
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return fail("Mises à jour pas encore configurées.");
    const updater::UpdateConfig cfg = std::move(**loaded);

    const backup::DbEnv db_env = backup::make_db_env(env.inst, env.folders);
    auto reading_code = backup::read_code_app_task(env.rt, db_env);
    auto code_task = co_await std::move(reading_code);
    if (!code_task) co_return failf("Tâche annulée : {}", code_task.error());
    if (!*code_task) co_return fail(code_task->error());
    const std::string code_app = std::move(**code_task);

    const auto reported = [&](std::string error) {
        return fail(report_install_failure(env, cfg, code_app, version, std::move(error)));
    };

    lines.emplace_back("Configuration lue");
    emit_step(sh, "config");
    emit_step(sh, "backup_mysql");

    auto backup_folder = create_update_backup_folder(env.folders.temp, version);
    if (!backup_folder) co_return fail(backup_folder.error());
    const std::string backup_folder_text = display(*backup_folder);

    auto backing_up = backup::manual_backup_task(env.rt, db_env, *backup_folder, code_app);
    auto backup_task = co_await std::move(backing_up);
    if (!backup_task) co_return failf("Tâche backup annulée : {}", backup_task.error());
    if (!*backup_task) co_return reported(fmt::format("Backup MySQL : {}", backup_task->error()));
    const std::string backup_file = (*backup_task)->fichier;
    lines.push_back(fmt::format("Backup MySQL OK ({})", backup_file));
    emit_step(sh, "backup_mysql_ok", std::string_view(backup_file));
    emit_step(sh, "backup_preserves");

    const fs::path preservation = *backup_folder / PRESERVE_FOLDER_NAME;
    if (auto r = preserve_paths(env.inst.htdocs, preservation); !r)
        co_return reported(fmt::format("Backup chemins : {}", r.error()));
    lines.emplace_back("Chemins protégés sauvegardés");
    emit_step(sh, "backup_preserves_ok");

    const fs::path work = make_work_folder_path(env.folders.temp, version);
    if (auto r = create_work_folder(env.folders.temp, work); !r)
        co_return reported(fmt::format("Création temp : {}", r.error()));

    const updater::ClientEnv client_env{env.rt, env.ca_file};
    const updater::UpdateClientParams params{env.server_url, code_app, cfg.secret_key, env.token, version};

    emit_step(sh, "download_schema");
    auto getting_schema = fetch_schema(client_env, params);
    auto schema = co_await std::move(getting_schema);
    if (!schema) co_return reported(fmt::format("Téléchargement schema : {}", schema.error()));
    lines.emplace_back("schema.json téléchargé");
    emit_step(sh, "download_schema_ok");
    emit_step(sh, "download_migration");

    auto getting_migration = fetch_migration(client_env, params);
    auto migration = co_await std::move(getting_migration);
    if (!migration) co_return reported(fmt::format("Téléchargement migration : {}", migration.error()));
    if (*migration) {
        lines.emplace_back("migration.sql téléchargé");
        emit_step(sh, "download_migration_ok");
    } else {
        lines.emplace_back("Pas de migration.sql pour cette version");
        emit_step(sh, "download_migration_skip");
    }
    emit_step(sh, "download_zip", std::string_view("0 %"));

    const fs::path package = work / PACKAGE_FILE_NAME;
    auto downloading = fetch_package(client_env, params, package, sh);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return reported(fmt::format("Téléchargement zip : {}", downloaded.error()));
    lines.emplace_back("package.zip téléchargé");
    emit_step(sh, "download_zip_ok");
    emit_step(sh, "checksum");

    auto package_fd = open_package(package);
    if (!package_fd) co_return reported(package_fd.error());
    auto hash_fn = [fd = package_fd->get()] { return hash_fd_sha256(fd); };
    auto hashing = runtime::run_blocking(env.rt, hash_fn);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return failf("Tâche SHA annulée : {}", digest.error());
    if (!*digest) co_return reported(digest->error());
    if (!digest_matches(expected_digest, **digest))
        co_return reported(
            fmt::format("Checksum invalide. Attendu {}, obtenu {}", without_sha256_prefix(expected_digest), **digest));
    lines.emplace_back("Checksum SHA-256 vérifié");
    emit_step(sh, "checksum_ok");

    if (*migration) {
        emit_step(sh, "migration");
        const fs::path script = work / MIGRATION_FILE_NAME;
        if (auto w = file::write_atomic(script, **migration); !w)
            co_return reported(fmt::format("Écriture migration.sql : {}", w.error()));
        auto migrate_fn = [db_env, script] { return apply_migration(db_env, script); };
        auto migrating = runtime::run_blocking(env.rt, migrate_fn);
        auto migrated = co_await std::move(migrating);
        if (!migrated) co_return failf("Tâche migration annulée : {}", migrated.error());
        if (!*migrated) co_return reported(fmt::format("Migration SQL : {}", migrated->error()));
        lines.emplace_back("migration.sql appliqué");
        emit_step(sh, "migration_ok");
    }

    emit_step(sh, "schema_sync");
    auto syncing = sync_schema(env.rt, db_env, *schema);
    auto counts = co_await std::move(syncing);
    if (!counts) co_return reported(fmt::format("CREATE depuis schema : {}", counts.error()));
    lines.push_back(fmt::format("{} table(s) + {} colonne(s) + {} trigger(s) ajouté(s) depuis schema.json",
                                counts->tables, counts->columns, counts->triggers));
    const std::string counts_detail =
        fmt::format("{} table(s), {} colonne(s), {} trigger(s)", counts->tables, counts->columns, counts->triggers);
    emit_step(sh, "schema_sync_ok", std::string_view(counts_detail));
    emit_step(sh, "extract");

    auto extract_fn = [fd = package_fd->get(), inst = env.inst] { return extract_package_fd(fd, inst); };
    auto extracting = runtime::run_blocking(env.rt, extract_fn);
    auto extracted = co_await std::move(extracting);
    if (!extracted) co_return failf("Tâche extraction annulée : {}", extracted.error());
    if (!*extracted) co_return reported(fmt::format("Extraction zip : {}", extracted->error()));
    lines.emplace_back("Fichiers PHP extraits dans htdocs/");
    emit_step(sh, "extract_ok");
    emit_step(sh, "restore_preserves");

    if (auto r = restore_preserved_paths(env.inst.htdocs, preservation); !r)
        co_return reported(fmt::format("Restauration : {}", r.error()));
    lines.emplace_back("Chemins protégés restaurés");
    emit_step(sh, "restore_preserves_ok");
    emit_step(sh, "confirm");

    std::string joined;
    for (const auto& l : lines) {
        if (!joined.empty()) joined += ETAPES_SEPARATOR;
        joined += l;
    }
    auto confirming = updater::confirm_install(client_env, params, REPORT_OK, joined);
    auto confirmed = co_await std::move(confirming);
    (void)confirmed;  // the installation has succeeded whatever the server answers

    emit_step(sh, "done");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    InstallReport report{version, std::move(lines), backup_folder_text,
                         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                         INSTALL_SUCCESS_MESSAGE};
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace orvalis::install
