#pragma once
// The installer's file work: its two folders in the temporary folder, the practice's own files
// kept across an update, the recursive copy they use, and the package digest.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::install {

// Relative to the application folder (HTDOCS_ROOT), in the order they are saved and put back.
inline constexpr std::array<std::string_view, 3> PRESERVED_PATHS = {"app/model/connect.php", "documents", "logo"};
inline constexpr const char* UPDATE_BACKUP_TIME_FORMAT = "%Y-%m-%d_%H-%M-%S";

// A path as text for messages: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

// The version as one folder-name component: "\", "/" and ":" become "_".
std::string version_component(std::string_view version);

// temp/orvalis-backup-v{version}-{local time}, created 0700 (an existing folder is accepted, a
// link is not); `temp` must be the user's private temporary folder (platform::private_temp_dir).
Result<std::filesystem::path> create_update_backup_folder(const std::filesystem::path& temp,
                                                          std::string_view version);

// temp/orvalis-update-v{version}; nothing is created.
std::filesystem::path make_work_folder_path(const std::filesystem::path& temp, std::string_view version);

// Creates the work folder (0700) inside the private temporary folder, or accepts the existing
// folder (not a link). The error is a description for "Création temp : {}".
Result<void> create_work_folder(const std::filesystem::path& temp, const std::filesystem::path& work);

// A file (links followed) is copied over the destination; otherwise the destination folder is
// created and the source's entries copied into it, recursively. Nothing is deleted.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies each existing preserved path of `htdocs` to the same relative path in `preservation`.
Result<void> preserve_paths(const std::filesystem::path& htdocs, const std::filesystem::path& preservation);

// Puts each saved path back into `htdocs`, replacing what the package put there.
Result<void> restore_preserved_paths(const std::filesystem::path& htdocs,
                                     const std::filesystem::path& preservation);

// SHA-256 of the file as 64 lower-case hex digits, read in blocks of 8 KiB.
Result<std::string> hash_file_sha256(const std::filesystem::path& p);

// The package opened once, without following a link: its digest and its extraction read this one
// descriptor, so what was checked is what is installed. "Ouverture pour SHA : {}" on failure.
Result<file::UniqueFd> open_package(const std::filesystem::path& p);

// SHA-256 of everything the descriptor holds, from its start (its offset is not used).
Result<std::string> hash_fd_sha256(int fd);

}  // namespace orvalis::install
