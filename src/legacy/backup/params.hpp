#pragma once
// The user's backup settings (params.json) and the backup folder they give.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installation.hpp"
#include "platform/user_folders.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::backup {

inline constexpr const char* PARAMS_FILE_NAME = "params.json";
inline constexpr const char* DEFAULT_SCHEDULE_TIME = "19:00";

struct ScheduleConfig {
    bool enabled = false;
    std::string time = DEFAULT_SCHEDULE_TIME;
    std::vector<std::uint8_t> days = {0, 1, 2, 3, 4};  // Monday = 0
    bool operator==(const ScheduleConfig&) const = default;
};

struct ParamsConfig {
    std::optional<std::string> backup_dir;
    ScheduleConfig schedule;
    bool operator==(const ParamsConfig&) const = default;
};

ScheduleConfig default_schedule_config();

// The reading rule over a JSON text: object or array forms, exact types, unknown members ignored,
// a member given twice a fault, a `backup_dir` holding a NUL a fault (no path can hold one),
// nothing but JSON white space around the value. The error is the fault's description (with its
// line and column).
Result<ParamsConfig> parse_params(std::string_view text);
// The same rule over an already parsed value (the `cfg` argument of params_sauvegarder).
Result<ParamsConfig> params_from_json(const Json& value);

Json params_to_json(const ParamsConfig& cfg);
// params.json's text: two-blank indentation, no final line break. Error: the writer's fault.
Result<std::string> params_file_text(const ParamsConfig& cfg);

// The settings in `config_dir`/params.json; defaults when the file is not there.
Result<ParamsConfig> read_params(const std::filesystem::path& config_dir);
// Creates the folder and replaces params.json atomically ("Création du dossier de config : {}",
// "Sérialisation : {}", "Écriture de params.json : {}").
Result<void> write_params(const std::filesystem::path& config_dir, const ParamsConfig& cfg);

// Where backups go. A folder the user chose (or any folder given as a path) is used as it stands,
// a removable drive included; the program's own default folders (under Documents, or else in the
// installation) are checked along their paths as the program's other folders are, and what is
// made there is private (platform::private_dir).
struct BackupFolder {
    std::filesystem::path path;
    bool program_own = false;
    BackupFolder(std::filesystem::path p, bool own = false) : path(std::move(p)), program_own(own) {}
};

// backup_dir as stored when not blank; else Documents/Orvalis/backups; else <root>/backups (both
// the program's own).
BackupFolder resolve_backup_folder(const ParamsConfig& cfg, const platform::UserFolders& folders,
                                   const platform::Installation& inst);
std::filesystem::path resolve_backup_dir(const ParamsConfig& cfg, const platform::UserFolders& folders,
                                         const platform::Installation& inst);

// The settings and the folder that every backup starts from, read afresh.
struct BackupPlace {
    ParamsConfig params;
    BackupFolder folder;
};

// read_params in `config_dir`, then resolve_backup_folder; read_params's error unchanged.
Result<BackupPlace> backup_place(const std::filesystem::path& config_dir, const platform::UserFolders& folders,
                                 const platform::Installation& inst);
// The same in resolve_config_dir's folder; its error unchanged.
Result<BackupPlace> backup_place(const platform::UserFolders& folders, const platform::Installation& inst);

}  // namespace orvalis::backup
