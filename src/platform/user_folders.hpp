#pragma once
#include <filesystem>
#include <optional>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::platform {

inline constexpr const char* APP_IDENTIFIER = "com.orvalis.manager";

// The user's folders, resolved once at start-up and passed down (tests point them elsewhere).
struct UserFolders {
    Result<std::filesystem::path> config_dir;        // the per-user configuration folder
    std::optional<std::filesystem::path> documents;  // the Documents folder, when it resolves
    std::filesystem::path temp;                      // the user's private temporary folder (check and open
                                                     // it with private_temp_dir before use)
    Result<std::filesystem::path> data_dir;          // per-user private data (secret protection key)
};

// From the environment: XDG_CONFIG_HOME / XDG_DATA_HOME / XDG_CACHE_HOME / user-dirs.dirs / HOME.
// The temporary folder is $XDG_CACHE_HOME/com.orvalis.manager/tmp: private to the user and kept
// across restarts, never the shared /tmp where another account could plant links or swap files.
UserFolders system_user_folders();

// The per-user configuration folder; computed only, neither created nor checked.
Result<std::filesystem::path> resolve_config_dir(const UserFolders& f);

// A folder of the program's own (the temporary, configuration and data folders, the default
// backup folder), `dir` an absolute path: created 0700 (with its missing parents, 0700 too) when
// missing, and answered only when it is a real folder (not a link) owned by this user and writable
// by no one else, and every folder above it up to / is owned by root or this user and writable by
// neither group nor others, a root-owned sticky folder such as /tmp excepted. A link on the way
// counts when root or this user owns it, and its target passes the same rule. The error is a
// description for the caller's step text.
Result<std::filesystem::path> private_dir(const std::filesystem::path& dir);

// The same walk for a reader, which makes nothing: true when the folder is there and passes; false
// when it cannot be reached (missing, a file on the way, or another error of the system); the error
// when something on the way fails the rule.
Result<bool> private_dir_exists(const std::filesystem::path& dir);

// A folder of the program's own, checked and held open: its path for the texts and the calls by
// path, and a descriptor of the very folder the walk checked for the work done in it.
struct PrivateFolder {
    std::filesystem::path path;
    file::UniqueFd fd;  // opened for reading (O_DIRECTORY)
};

// The temporary folder, by private_dir, opened from the descriptor its walk checked.
Result<PrivateFolder> private_temp_dir(const std::filesystem::path& dir);

}  // namespace orvalis::platform
