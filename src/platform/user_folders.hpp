#pragma once
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace orvalis::platform {

inline constexpr const char* APP_IDENTIFIER = "com.orvalis.manager";

// The user's folders, resolved once at start-up and passed down (tests point them elsewhere).
struct UserFolders {
    Result<std::filesystem::path> config_dir;          // the per-user configuration folder
    std::optional<std::filesystem::path> documents;    // the Documents folder, when it resolves
    std::filesystem::path temp;                        // the system's temporary folder
    Result<std::filesystem::path> data_dir;            // per-user private data (secret protection key)
};

// From the environment: XDG_CONFIG_HOME / XDG_DATA_HOME / user-dirs.dirs / HOME, TMPDIR.
UserFolders system_user_folders();

// The per-user configuration folder; computed only, neither created nor checked.
Result<std::filesystem::path> resolve_config_dir(const UserFolders& f);

}  // namespace orvalis::platform
