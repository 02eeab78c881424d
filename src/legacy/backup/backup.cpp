#include "legacy/backup/backup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "legacy/backup/format.hpp"
#include "util/text.hpp"
#include "util/fd.hpp"
#include "platform/process.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace orvalis::backup {
namespace fs = std::filesystem;
using text::ascii_lower;
using text::is_valid_utf8;

namespace {

constexpr std::array<const char*, 5> MYSQLDUMP_OPTIONS{"--single-transaction", "--routines", "--triggers", "--events",
                                                       "--default-character-set=utf8mb4"};
// A run writes under this name (never a backup name) and renames the file once complete.
constexpr std::string_view TEMP_PREFIX = ".orvalis-backup-";
constexpr std::string_view TEMP_SUFFIX = ".part";
// mysqldump writes 4 KiB at a time: let its output gather in a 1 MiB pipe rather than waking
// this reader at every write (the difference is about a third of the dump's time).
constexpr platform::StreamTuning DUMP_TUNING{1 << 20, std::chrono::milliseconds(2)};
// Start the write-back every so many bytes, so that the final flush stays short.
constexpr off_t WRITEBACK_STEP = 8 << 20;

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.string()); }

bool is_temp_name(std::string_view name) { return name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX); }

// The temporary file of one run: locked while the run lives, removed unless it was renamed.
struct TempFile {
    fs::path path;
    file::UniqueFd fd;  // closed after the unlink: releases the lock last
    bool renamed = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!renamed && !path.empty()) ::unlink(path.c_str());
    }
};

// Removes what runs that were killed left behind: a temporary file that nobody holds locked and
// that already got its header (a run locks its file before writing anything to it).
void remove_stale_temp_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        if (!is_temp_name(p.filename().string())) continue;
        const file::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) continue;
        struct stat by_fd {
        }, by_name{};
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &by_fd) == 0 && by_fd.st_size > 0 &&
            ::lstat(p.c_str(), &by_name) == 0 && by_name.st_ino == by_fd.st_ino && by_name.st_dev == by_fd.st_dev)
            ::unlink(p.c_str());
    }
}

// Only regular files (links followed) are backups: a folder or a device with a backup's name is none.
bool is_backup_entry(const fs::directory_entry& entry) {
    std::error_code ec;
    return is_backup_file(entry.path()) && entry.is_regular_file(ec);
}

bool has_recent_backup(const fs::path& folder) {
    const auto now = fs::file_time_type::clock::now();
    const auto threshold = now - RECENT_BACKUP_WINDOW;
    if (threshold > now) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (!is_backup_entry(*it)) continue;
        std::error_code tec;
        const auto t = it->last_write_time(tec);
        if (!tec && t > threshold) return true;
    }
    return false;
}

std::string stamp() { return timefmt::format_local(timefmt::Clock::now(), BACKUP_NAME_TIME_FORMAT); }

void sync_folder(const fs::path& folder) {
    const file::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

Json to_json(const BackupResult& r) {
    Json j = Json::object();
    j["fichier"] = r.fichier;
    j["taille"] = r.taille;
    j["duree_ms"] = r.duree_ms;
    j["skipped"] = r.skipped;
    return j;
}

Json to_json(const BackupListEntry& e) {
    Json j = Json::object();
    j["fichier"] = e.fichier;
    j["nom"] = e.nom;
    j["taille"] = e.taille;
    j["date_iso"] = e.date_iso;
    j["date_humaine"] = e.date_humaine;
    return j;
}

bool is_backup_file(const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return false;
    return ascii_lower(name).ends_with(BACKUP_FILE_SUFFIX);
}

std::string make_backup_file_name() { return "backup_" + stamp() + ".sql.enc"; }

std::string make_prefixed_backup_file_name(std::string_view prefix) {
    return std::string(prefix) + "_" + stamp() + ".sql.enc";
}

Result<BackupResult> backup_database(const DbSession& db, const fs::path& folder, std::string_view code,
                                     std::optional<std::string_view> prefix, bool skip_if_recent) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failf("Création du dossier de sauvegarde : {}", ec.message());
    remove_stale_temp_files(folder);

    if (skip_if_recent && has_recent_backup(folder)) return BackupResult{"", 0, 0, true};

    const DbSetup& setup = db.setup();
    if (!setup.cfg) return fail(setup.cfg.error());
    auto tool = find_mysql_tool(db.env().tools, MYSQLDUMP_TOOL);
    if (!tool) return fail(tool.error());

    const auto started = std::chrono::steady_clock::now();
    auto enc = BackupEncryptor::start(code);
    if (!enc) return fail(enc.error());

    TempFile tmp;
    {
        std::string tmpl = (folder / (std::string(TEMP_PREFIX) + "XXXXXX" + std::string(TEMP_SUFFIX))).string();
        tmp.fd.reset(::mkostemps(tmpl.data(), static_cast<int>(TEMP_SUFFIX.size()), O_CLOEXEC));
        if (!tmp.fd) return failf("Écriture du fichier chiffré : {}", file::errno_text(errno));
        tmp.path = tmpl;
        ::flock(tmp.fd.get(), LOCK_EX);
    }
    std::uint64_t written = 0;
    std::optional<std::string> write_error;
    off_t synced = 0, dropped = 0;
    const auto put = [&](std::string_view data) -> Result<void> {
        if (auto r = file::write_all(tmp.fd.get(), data); !r) {
            write_error = failf("Écriture du fichier chiffré : {}", r.error()).error();
            return fail(*write_error);
        }
        written += data.size();
        if (static_cast<off_t>(written) - synced >= WRITEBACK_STEP) {
            // Streaming write: start the write-back of the new part, wait for the part before it
            // (long done, as a rule) and drop it from the page cache, so that a large backup
            // neither piles up dirty memory nor pushes the database's files out of the cache.
            ::sync_file_range(tmp.fd.get(), synced, static_cast<off_t>(written) - synced, SYNC_FILE_RANGE_WRITE);
            if (synced > dropped) {
                ::sync_file_range(tmp.fd.get(), dropped, synced - dropped,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
                ::posix_fadvise(tmp.fd.get(), dropped, synced - dropped, POSIX_FADV_DONTNEED);
                dropped = synced;
            }
            synced = static_cast<off_t>(written);
        }
        return {};
    };
    if (auto r = put(enc->header()); !r) return fail(r.error());

    Result<platform::StreamOutput> run = fail("");
    {
        if (!setup.connection) return failf("Lancement de mysqldump : {}", setup.connection.error());
        platform::ProcessSpec spec = client_spec(*tool, *setup.connection);
        for (const char* o : MYSQLDUMP_OPTIONS) spec.args.emplace_back(o);
        append_database(spec, *setup.cfg);
        std::string cipher;
        std::optional<std::string> enc_error;
        const platform::StreamSink sink = [&](std::string_view piece) -> Result<void> {
            cipher.clear();
            if (auto r = enc->update(piece, cipher); !r) {
                enc_error = r.error();
                return fail(r.error());
            }
            return put(cipher);
        };
        run = platform::run_process_streaming(spec, nullptr, sink, DUMP_TUNING);
        if (!run) {
            if (write_error) return fail(*write_error);
            if (enc_error) return fail(*enc_error);
            return failf("Lancement de mysqldump : {}", run.error());
        }
    }
    if (!run->status.success()) {
        std::string cause = is_valid_utf8(run->err) ? text::one_line(run->err) : std::string();
        if (cause.empty()) cause = platform::describe_exit(run->status, MYSQLDUMP_TOOL);
        return failf("Sauvegarde échouée : {}", cause);
    }

    auto tag = enc->finish();
    if (!tag) return fail(tag.error());
    if (auto r = put(std::string_view(reinterpret_cast<const char*>(tag->data()), tag->size())); !r)
        return fail(r.error());
    if (::fsync(tmp.fd.get()) != 0) return failf("Écriture du fichier chiffré : {}", file::errno_text(errno));

    const fs::path path = folder / (prefix ? make_prefixed_backup_file_name(*prefix) : make_backup_file_name());
    if (::rename(tmp.path.c_str(), path.c_str()) != 0)
        return failf("Écriture du fichier chiffré : {}", file::errno_text(errno));
    tmp.renamed = true;
    sync_folder(folder);

    rotate_backups(folder);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return BackupResult{
        lossy(path), written,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), false};
}

void rotate_backups(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Kept {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Kept> kept;
    const std::string safety = std::string(SAFETY_BACKUP_PREFIX) + "_";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (!is_backup_entry(*it) || p.filename().string().starts_with(safety)) continue;
        std::error_code tec;
        const auto t = fs::last_write_time(p, tec);  // afresh, links followed
        if (tec) continue;
        kept.push_back({p, t});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.time > b.time; });
    for (size_t i = BACKUPS_KEPT; i < kept.size(); ++i) {
        std::error_code rec;
        fs::remove(kept[i].path, rec);
    }
}

std::optional<BackupListEntry> make_backup_list_entry(const fs::directory_entry& entry) {
    if (!is_backup_entry(entry)) return std::nullopt;
    std::error_code ec;
    const auto size = entry.file_size(ec);
    if (ec) return std::nullopt;
    const auto t = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::time_point_cast<timefmt::Clock::duration>(fs::file_time_type::clock::to_sys(t));
    return BackupListEntry{lossy(entry.path()), lossy(entry.path().filename()), static_cast<std::uint64_t>(size),
                           timefmt::rfc3339_local(sys), timefmt::format_local(sys, BACKUP_DATE_DISPLAY_FORMAT)};
}

std::vector<BackupListEntry> list_backups(const fs::path& folder) {
    std::vector<BackupListEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto e = make_backup_list_entry(*it)) out.push_back(std::move(*e));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const BackupListEntry& a, const BackupListEntry& b) { return a.date_iso > b.date_iso; });
    return out;
}

asio::awaitable<Result<BackupResult>> manual_backup_task(runtime::Runtime& rt, DbSession db, fs::path folder,
                                                         std::string code, std::string cancelled) {
    return runtime::run_blocking_result(rt, std::move(cancelled),
                                        [db = std::move(db), folder = std::move(folder), code = std::move(code)] {
                                            return backup_database(db, folder, code, std::nullopt, false);
                                        });
}

asio::awaitable<runtime::TaskResult<void>> auto_backup_task(runtime::Runtime& rt, DbEnv env, fs::path folder) {
    return runtime::run_blocking(rt, [env = std::move(env), folder = std::move(folder)] {
        const DbSession db(env);
        auto code = read_code_app(db);
        if (code) (void)backup_database(db, folder, *code, std::nullopt, true);
    });
}

}  // namespace orvalis::backup
