#pragma once
// One encrypted database backup, the rotation of the backup folder and its listing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/params.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr std::string_view BACKUP_FILE_SUFFIX = ".sql.enc";
inline constexpr const char* BACKUP_NAME_TIME_FORMAT = "%Y-%m-%d_%H-%M";
inline constexpr const char* BACKUP_DATE_DISPLAY_FORMAT = "%d/%m/%Y à %H:%M";
inline constexpr const char* SAFETY_BACKUP_PREFIX = "avant_restauration";
inline constexpr size_t BACKUPS_KEPT = 30;
inline constexpr std::chrono::minutes RECENT_BACKUP_WINDOW{30};

struct BackupResult {
    std::string fichier;
    std::uint64_t taille = 0;
    std::uint64_t duree_ms = 0;
    bool skipped = false;
};
Json to_json(const BackupResult& r);

struct BackupListEntry {
    std::string fichier;
    std::string nom;
    std::uint64_t taille = 0;
    std::string date_iso;
    std::string date_humaine;
};
Json to_json(const BackupListEntry& e);

// Why a backup is made: that decides its name, whether a recent backup makes it needless, and
// whether it may replace a file.
enum class BackupKind {
    by_hand,         // "Sauvegarder maintenant": never skipped
    automatic,       // at a window close, at quit, on the schedule: skipped when the folder holds a
                     // backup of the last RECENT_BACKUP_WINDOW
    before_restore,  // the restore's safety backup: "avant_restauration_…", never replaces a file
    before_update,   // the update's own, in its pre-update folder: as by hand
};

// Dumps the database with mysqldump, streams it through the encryption into a temporary file in
// the folder and renames it to its backup name, then rotates the folder. An ordinary backup
// replaces the user's own file of the same minute; a safety backup never replaces a file: a
// taken name gets a number ("…_2", "…_3"). Another account's file is never replaced.
Result<BackupResult> backup_database(const DbSession& db, const BackupFolder& folder, std::string_view code,
                                     BackupKind kind);

// backup_database on the blocking pool; a task that did not complete is the error
// "{cancelled} : {description}".
asio::awaitable<Result<BackupResult>> backup_task(runtime::Runtime& rt, DbSession db, BackupFolder folder,
                                                  std::string code, BackupKind kind, std::string cancelled);
// The backup by hand of the page's command.
asio::awaitable<Result<BackupResult>> manual_backup_task(runtime::Runtime& rt, DbSession db, BackupFolder folder,
                                                         std::string code, std::string cancelled);
// read_code_app then an automatic backup_database, on the blocking pool; every outcome of the
// work stays inside. The error: the task did not complete.
asio::awaitable<runtime::TaskResult<void>> auto_backup_task(runtime::Runtime& rt, DbEnv env, BackupFolder folder);

// Keeps the 30 newest ordinary backups; safety backups are never counted nor deleted. Only root's
// and the user's files count (a link only when it, every link after it and its file are theirs):
// another account's planted files are never counted, deleted or followed. On a file system whose
// owners are no accounts (FAT, exFAT, NTFS, SMB, FUSE) every entry is the user's; the listing, the
// recent-backup test and the sweep of killed runs' files follow the same rule. A file that a
// running backup holds (its new file, whatever its date) is never deleted.
void rotate_backups(const std::filesystem::path& folder);

bool is_backup_file(const std::filesystem::path& p);
std::string make_backup_file_name();
std::string make_prefixed_backup_file_name(std::string_view prefix);

// Every backup file of the folder that counts (as for the rotation), newest `date_iso` first;
// empty when it cannot be listed.
std::vector<BackupListEntry> list_backups(const std::filesystem::path& folder);
// The same for the backup folder; the program's own folder only when it passes its walk ("[]"
// while it does not exist). Error: "Lecture du dossier de sauvegarde : {}".
Result<std::vector<BackupListEntry>> list_backup_folder(const BackupFolder& folder);

}  // namespace orvalis::backup
