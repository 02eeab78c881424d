#pragma once
// Restore of one encrypted backup file into the practice's database.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/params.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr const char* RESTORE_CHARSET_OPTION = "--default-character-set=utf8mb4";

struct RestoreResult {
    std::string fichier;
    std::uint64_t duree_ms = 0;                  // the client run only
    std::optional<std::string> backup_securite;  // the safety backup, when one was written
};
Json to_json(const RestoreResult& r);

// Which practice code opens a file whose header says `file_code`: the installation's own code
// when it is known (it must be the file's), else the typed code trimmed (it must be the file's
// too), else none can (the page then asks for one).
Result<std::string> choose_restore_code(std::string_view file_code, const std::optional<std::string>& installation_code,
                                        const std::optional<std::string>& typed_code);

// Blocking. Checks the whole file's tag before anything reaches the database, takes a safety
// backup when the installation's code is known, then streams the decrypted dump into the mysql
// client, which must end well having read all of it. Memory stays bounded whatever the file's
// size; no plaintext is written to disk.
Result<RestoreResult> restore_database(const DbSession& db, const std::string& fichier, const BackupFolder& backup_dir,
                                       const std::optional<std::string>& installation_code,
                                       const std::optional<std::string>& typed_code);

}  // namespace orvalis::backup
