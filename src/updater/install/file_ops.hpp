#pragma once
// The installer's file work: its two folders in the temporary folder, the practice's own files
// kept across an update, the recursive copy they use, and the package digest.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::install {

// Relative to the application folder (HTDOCS_ROOT), in the order they are saved.
inline constexpr std::array<std::string_view, 3> PRESERVED_PATHS = {"app/model/connect.php", "documents", "logo"};
// The order they are put back in: the settings file last, so that the practice application stays
// down (the package's template) until its documents and logo are back. Whatever is uploaded
// while it runs then goes into the practice's own folder, not into one about to be replaced.
inline constexpr std::array<std::string_view, 3> RESTORE_ORDER = {"documents", "logo", "app/model/connect.php"};
inline constexpr const char* UPDATE_BACKUP_TIME_FORMAT = "%Y-%m-%d_%H-%M-%S";

// A path as text for messages: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

// The longest file name the system takes, in bytes.
inline constexpr size_t NAME_MAX_BYTES = 255;

// The version as one folder-name component of at most `max_bytes` bytes: "\", "/" and ":" become
// "_". A longer one is cut at a character boundary and ends with "~" and 16 hexadecimal digits of
// its SHA-256, so that two versions still get two folders.
std::string version_component(std::string_view version, size_t max_bytes = NAME_MAX_BYTES);

// temp/orvalis-backup-v{version}-{local time}, created 0700 and the run's own through the checked
// temporary folder's descriptor: when a folder of that name exists (a run in the same second),
// "-2", "-3"... is added, so that no run's backup or preserved copies replace another's; the
// version's part is kept short enough for the suffix. The error is a description for "Création
// dossier backup : {}".
Result<std::filesystem::path> create_update_backup_folder(const platform::PrivateFolder& temp,
                                                          std::string_view version);

// temp/orvalis-update-v{version}; nothing is created.
std::filesystem::path make_work_folder_path(const std::filesystem::path& temp, std::string_view version);

// Creates the work folder of `version` (make_work_folder_path, 0700) through the checked temporary
// folder's descriptor, or takes the existing one when it is a real folder of this user (set to
// 0700 if others had rights on it), and answers a descriptor of it. A link or another account's
// folder is refused. The files that killed runs left under a hidden name (RunFile) go, from the
// work folders of every version that are this user's (remove_dead_run_files). The error is a
// description for "Création temp : {}".
Result<file::UniqueFd> create_work_folder(const platform::PrivateFolder& temp, std::string_view version);

// The work folder `held` while its name in the temporary folder still leads to it; gone or
// replaced since, it is made again (create_work_folder), so that the run's files stay where the
// user finds them. Looked at through the temporary folder's descriptor, never walked again.
Result<file::UniqueFd> keep_work_folder(const platform::PrivateFolder& temp, std::string_view version,
                                        file::UniqueFd held);

// Makes `dir` and its missing parents, each 0700. Every folder of the path from `checked_from`
// down that exists already must be a real folder of this user, and is set to 0700 if others had
// rights on it: a link or another account's folder is refused, not followed. The error is a
// description.
Result<void> make_private_dirs(const std::filesystem::path& dir, const std::filesystem::path& checked_from);

// A file (links followed) is copied over the destination; otherwise the destination folder is
// created and the source's entries copied into it, recursively: inside the source, a link is
// followed only when root or this user owns it, another account's is copied as the link it is.
// Nothing is deleted.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies each existing preserved path of `htdocs` to the same relative path in `preservation`
// and answers those copied. The folders made for the copies are private (make_private_dirs from
// `preservation` down); a link is followed only when root or this user owns it, on the way to a
// path and inside it, and another account's link inside is kept as the link it is. Set-id bits
// are not copied.
Result<std::vector<std::string>> preserve_paths(const std::filesystem::path& htdocs,
                                                const std::filesystem::path& preservation);

// Puts the saved path `rel` (an entry of PRESERVED_PATHS) back into `htdocs`, replacing what the
// package put there, so that at every moment the path is whole: the copy is built beside it under
// a hidden name of its own (RESTORE_SIBLING_PREFIX), then renamed into its place, and the version
// it replaces removed after. What an earlier, cut restoration left beside the path goes first. On
// the way to the path a link is followed only when root or this user owns it and what it leads
// to; a link among the copies is put back as the link it is. Answers false when `preservation`
// holds no copy of it (nothing is changed).
Result<bool> restore_preserved_path(const std::filesystem::path& htdocs, const std::filesystem::path& preservation,
                                    std::string_view rel);

// The folder `dir`, reached one name at a time from / (file::place_from): a link on the way is
// followed only when root or this user owns it and what it leads to (no other account can
// re-point it), and a link met where a folder is needed is refused in words (link_not_folder_text).
// With `create`, missing folders are made (0777 less the umask). Answers the folder, open.
Result<file::UniqueFd> open_trusted_folder(const std::filesystem::path& dir, bool create);

// Why a link met where a folder is needed is refused: it leads to something else, or nowhere.
std::string link_not_folder_text(std::string_view shown, bool leads_nowhere);

// How the hidden names that a restoration builds beside a path begin: the path's name follows,
// then "." and 16 hexadecimal digits.
inline constexpr std::string_view RESTORE_SIBLING_PREFIX = ".orvalis-restore-";

// Puts the entry `built` of the folder `dir_fd` in the place of its entry `name`, and removes what
// was there. Where both exist they are exchanged at once when the file system can
// (`try_exchange`); otherwise a file or link is renamed over the old one, and a folder takes two
// renames, between which the path is missing (the installation's record covers that moment).
// The error is the system's description.
Result<void> rename_into_place(int dir_fd, const std::string& built, const std::string& name, bool try_exchange = true);

// Removes the entries of the folder `dir_fd` whose names begin with `prefix` and that root or
// this user owns (remove_tree_at), as far as it can: what a cut run left there.
void remove_leftovers(int dir_fd, std::string_view prefix);

// Removes the entry `name` of the folder `dir_fd` with all it holds, never following a link (a
// link goes itself), as far as root or this user owns it: each entry's owner is checked on the
// descriptor opened for it, another account's entry is kept, and so is a folder that still holds
// one (under its name, so that the next sweep passes over it again). A missing entry is no error.
// The error says what was kept, or the system's description of a failure; the rest still goes.
Result<void> remove_tree_at(int dir_fd, const std::string& name);

// SHA-256 of everything the descriptor holds, from its start (its offset is not used), as 64
// lower-case hex digits, read in blocks of 8 KiB.
Result<std::string> hash_fd_sha256(int fd);

// A file of one run in the work folder (the package, the migration). While the run uses it, it has
// no name there (or, where the file system cannot make a file without a name, a hidden name of
// its own, made exclusively), so no other run and no other writer in that folder can open it:
// what is written, checked and read is only ever this file. When it is closed it takes its name
// `name`, replacing the file of an earlier run, and stays as the run's record. The run holds a
// lock on it meanwhile, so that a hidden file whose lock is free is known to be a killed run's.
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

// Removes from the work folder `dir_fd` the hidden files of runs that were killed before their
// files took their names: files of this user under a RunFile hidden name whose lock no run holds.
void remove_dead_run_files(int dir_fd);

}  // namespace orvalis::install
