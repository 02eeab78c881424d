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

// temp/orvalis-backup-v{version}-{local time}, created 0700 and the run's own: when a folder of
// that name exists (a run in the same second), "-2", "-3"... is added, so that no run's backup or
// preserved copies replace another's. `temp` must be the user's private temporary folder
// (platform::private_temp_dir).
Result<std::filesystem::path> create_update_backup_folder(const std::filesystem::path& temp, std::string_view version);

// temp/orvalis-update-v{version}; nothing is created.
std::filesystem::path make_work_folder_path(const std::filesystem::path& temp, std::string_view version);

// Creates the work folder (0700) inside the private temporary folder, or accepts the existing
// folder when it is a real folder of this user (not a link, not another account's), and answers
// a descriptor of it. The error is a description for "Création temp : {}".
Result<file::UniqueFd> create_work_folder(const std::filesystem::path& temp, const std::filesystem::path& work);

// Makes `dir` and its missing parents, each 0700. Every folder of the path from `checked_from`
// down that exists already must be a real folder of this user: a link or another account's
// folder is refused, not followed. The error is a description.
Result<void> make_private_dirs(const std::filesystem::path& dir, const std::filesystem::path& checked_from);

// A file (links followed) is copied over the destination; otherwise the destination folder is
// created and the source's entries copied into it, recursively. Nothing is deleted.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies each existing preserved path of `htdocs` to the same relative path in `preservation`;
// the folders made for the copies are private (make_private_dirs from `preservation` down).
Result<void> preserve_paths(const std::filesystem::path& htdocs, const std::filesystem::path& preservation);

// Puts each saved path back into `htdocs`, replacing what the package put there.
Result<void> restore_preserved_paths(const std::filesystem::path& htdocs, const std::filesystem::path& preservation);

// SHA-256 of the file as 64 lower-case hex digits, read in blocks of 8 KiB.
Result<std::string> hash_file_sha256(const std::filesystem::path& p);

// The package opened once, without following a link: its digest and its extraction read this one
// descriptor, so what was checked is what is installed. "Ouverture pour SHA : {}" on failure.
Result<file::UniqueFd> open_package(const std::filesystem::path& p);

// SHA-256 of everything the descriptor holds, from its start (its offset is not used).
Result<std::string> hash_fd_sha256(int fd);

// A file of one run in the work folder (the package, the migration). While the run uses it, it has
// no name there (or, where the file system cannot make a file without a name, a hidden name of
// its own, made exclusively), so no other run and no other writer in that folder can open it:
// what is written, checked and read is only ever this file. When it is closed it takes its name
// `name`, replacing the file of an earlier run, and stays as the run's record.
class RunFile {
public:
    // A new file in the folder `dir_fd` (a descriptor of which it keeps). `anonymous` false: the
    // hidden-name form at once. The error is the system's description.
    static Result<RunFile> create(int dir_fd, std::string name, bool anonymous = true);

    RunFile(RunFile&& o) noexcept = default;
    RunFile& operator=(RunFile&&) = delete;
    ~RunFile();

    int fd() const { return file_.get(); }
    int folder() const { return dir_.get(); }
    // A path by which a reader of this process opens this very file, whatever its folder holds.
    std::filesystem::path reading_path() const;

private:
    RunFile(file::UniqueFd dir, file::UniqueFd file, std::string name, std::string hidden_name);
    void take_name() noexcept;

    file::UniqueFd dir_;
    file::UniqueFd file_;
    std::string name_;
    std::string hidden_name_;  // empty: the file has no name
};

// A run file `name` holding `bytes`. The error is the system's description.
Result<RunFile> write_run_file(int dir_fd, std::string name, std::string_view bytes);

inline constexpr const char* INSTALL_LOCK_FILE_NAME = "installation.lock";
inline constexpr const char* INSTALL_BUSY_TEXT =
    "Une mise à jour est déjà en cours d'installation ; attendez qu'elle se termine.";

// The lock of this user's installations, held as long as the descriptor is open: on
// INSTALL_LOCK_FILE_NAME in the configuration folder, taken through a description of the caller's
// own, so a second run is refused (INSTALL_BUSY_TEXT) whether it is in this program or another;
// the system lets go of it when the program ends, however it ends. A configuration folder that
// does not exist gives no lock and no error (there are no update settings to install with).
// Other failures: "Verrou d'installation : {}".
Result<file::UniqueFd> lock_installations(const std::filesystem::path& config_dir);

}  // namespace orvalis::install
