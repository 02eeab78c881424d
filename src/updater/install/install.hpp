#pragma once
// The update installation: backup, preservation, downloads, digest check, migration, schema,
// extraction, restoration and confirmation, one step after the other, with progress events.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/installation.hpp"
#include "platform/user_folders.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "updater/api/update_config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::install {

inline constexpr std::string_view ETAPES_SEPARATOR = " | ";
inline constexpr std::string_view SHA256_PREFIX = "sha256:";
inline constexpr const char* PACKAGE_FILE_NAME = "package.zip";
inline constexpr const char* MIGRATION_FILE_NAME = "migration.sql";
inline constexpr const char* PRESERVE_FOLDER_NAME = "preserves";
inline constexpr const char* INSTALL_SUCCESS_MESSAGE = "Mise à jour appliquée avec succès.";
inline constexpr const char* REPORT_OK = "ok";
inline constexpr const char* REPORT_FAIL = "fail";
inline constexpr const char* INVALID_VERSION_TEXT = "Version invalide : elle contient un caractère de contrôle.";

struct InstallReport {
    std::string version;
    std::vector<std::string> etapes;
    std::optional<std::string> backup_mysql;  // the pre-update backup folder
    std::uint64_t duree_ms = 0;
    std::string message;
};
Json to_json(const InstallReport& r);

// What an installation takes from the running program: the shell for its events, the runtime, the
// installation and the user's folders (the database is reached through them), and the update
// server's settings.
struct InstallEnv {
    shell::Shell& shell;
    runtime::Runtime& rt;
    platform::Installation inst;
    platform::UserFolders folders;
    std::string server_url;                        // UPDATE_SERVER_URL
    std::string token;                             // UPDATE_TOKEN
    std::optional<std::filesystem::path> ca_file;  // an extra trusted CA (tests)
};

// Installs `version` whose package must have the SHA-256 digest `expected_digest` (optionally
// "sha256:" first). A version holding a control character (a NUL among them) is refused with
// INVALID_VERSION_TEXT before anything is made or sent. One installation at a time per
// installation root (INSTALL_BUSY_TEXT). An installation that an earlier run left cut short is
// finished first, from its record (events `resume_preserves` and `resume_preserves_ok`, and a step
// line); the run's own record stands from just before the extraction until its restoration is
// done.
asio::awaitable<Result<InstallReport>> install_update(const InstallEnv& env, std::string version,
                                                      std::string expected_digest);

// Whether a computed digest matches the expected one: "sha256:" removed, letters compared without
// case; an empty expected value never matches.
bool digest_matches(std::string_view expected, std::string_view computed);
std::string_view without_sha256_prefix(std::string_view expected);

}  // namespace orvalis::install
