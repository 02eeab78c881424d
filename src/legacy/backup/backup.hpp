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

// Dumps the database with mysqldump, streams it through the encryption into a temporary file in
// `folder` and renames it to its backup name, then rotates the folder.
Result<BackupResult> backup_database(const DbSession& db, const std::filesystem::path& folder, std::string_view code,
                                     std::optional<std::string_view> prefix, bool skip_if_recent);

// backup_database without prefix, never skipped, on the blocking pool; a task that did not complete
// is the error "{cancelled} : {description}".
asio::awaitable<Result<BackupResult>> manual_backup_task(runtime::Runtime& rt, DbSession db,
                                                         std::filesystem::path folder, std::string code,
                                                         std::string cancelled);
// read_code_app then backup_database skipped when recent, on the blocking pool; every outcome of the
// work stays inside. The error: the task did not complete.
asio::awaitable<runtime::TaskResult<void>> auto_backup_task(runtime::Runtime& rt, DbEnv env,
                                                            std::filesystem::path folder);

// Keeps the 30 newest ordinary backups; safety backups are never counted nor deleted.
void rotate_backups(const std::filesystem::path& folder);

bool is_backup_file(const std::filesystem::path& p);
std::string make_backup_file_name();
std::string make_prefixed_backup_file_name(std::string_view prefix);

std::optional<BackupListEntry> make_backup_list_entry(const std::filesystem::directory_entry& entry);
// Every backup file of the folder, newest `date_iso` first; empty when it cannot be listed.
std::vector<BackupListEntry> list_backups(const std::filesystem::path& folder);

}  // namespace orvalis::backup
