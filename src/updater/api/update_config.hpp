#pragma once
// update_config.json: the practice's update key (stored protected) and the last check's time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvalis::updater {

inline constexpr const char* UPDATE_CONFIG_FILE_NAME = "update_config.json";

struct UpdateConfig {
    std::string secret_key;                 // in clear once loaded; protected on disk
    std::optional<std::string> last_check;  // RFC 3339 local time of the last successful check
};

// `key_dir` is where the per-user protection key of the stored key lives
// (UserFolders::data_dir). None when the file does not exist (updates not configured).
Result<std::optional<UpdateConfig>> load_update_config(const std::filesystem::path& config_dir,
                                                       const Result<std::filesystem::path>& key_dir);
Result<void> save_update_config(const std::filesystem::path& config_dir, const UpdateConfig& cfg,
                                const Result<std::filesystem::path>& key_dir);

// The file's reader and writer, without the protection of the key.
Result<UpdateConfig> parse_update_config(std::string_view text);
std::string format_update_config(const UpdateConfig& cfg);

}  // namespace orvalis::updater
