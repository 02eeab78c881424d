#pragma once
// What makes an installation safe to cut: one installation at a time per installation root, and
// the record, kept in the installation itself, of an installation under way, from which whoever
// comes next (the next run, the program at its start) puts the practice's files back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installation.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace orvalis::install {

inline constexpr const char* INSTALL_LOCK_FILE_NAME = "installation.lock";
inline constexpr const char* INSTALL_BUSY_TEXT =
    "Une mise à jour est déjà en cours d'installation ; attendez qu'elle se termine.";

// The lock of one installation root, held as long as this value lives: whichever account,
// program or configuration folder starts an installation, a second one is refused while it runs.
// The system lets go of it when the program ends, however it ends.
class InstallLock {
public:
    InstallLock() = default;
    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&& o) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock() { release(); }

    bool held() const { return file_.valid(); }
    // Lets go of the lock; its file goes first, so that the next run of any account makes its own.
    void release() noexcept;

private:
    friend Result<InstallLock> lock_installation(const std::filesystem::path& root);
    InstallLock(file::UniqueFd dir, file::UniqueFd file) : dir_(std::move(dir)), file_(std::move(file)) {}

    file::UniqueFd dir_;
    file::UniqueFd file_;
};

// Takes the lock on INSTALL_LOCK_FILE_NAME in the installation root at once, or answers
// INSTALL_BUSY_TEXT. The root is reached with every link on the way followed only when root or
// this user owns it and what it leads to. The file is opened without following a link and is then
// checked on its descriptor: a regular file, owned by root or this user. It is made readable by
// all, so that another account of the practice can open it and take the same lock, and writable
// by its owner alone. No installation root (a workstation): no lock and no error, there is nothing
// to protect. Other failures: "Verrou d'installation : {}", naming the file (or the root) that
// stands in the way.
Result<InstallLock> lock_installation(const std::filesystem::path& root);

inline constexpr const char* INSTALL_RECORD_FILE_NAME = "update-in-progress.json";

// An installation under way: what it installs, where the copies of the practice's own paths are
// and which of them are still to be put back.
struct InstallRecord {
    std::string version;
    std::filesystem::path preservation;  // absolute
    std::vector<std::string> saved;      // entries of PRESERVED_PATHS
};

// Whether the record can carry the version and the copies' folder whole (UTF-8): a name it could
// not carry would name other copies. Checked as soon as the copies' folder is known, before
// anything changes. Error: "{} ne peut pas être écrit : chemin ou version hors UTF-8".
Result<void> check_record_names(const std::filesystem::path& root, const InstallRecord& record);

// Writes the record into the installation root durably, before the first change to htdocs: the
// copies are flushed to disk first, then the record is written beside, flushed, renamed into place
// and the folder flushed. The root is reached as lock_installation reaches it. The error is a
// description.
Result<void> write_install_record(const std::filesystem::path& root, const InstallRecord& record);

// The record of an installation under way, if the root holds one. It is read only from a regular
// file of root's or this user's, opened without following a link; anything else is refused with
// a text naming it, and nothing is followed.
Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& root);

// Puts back, in RESTORE_ORDER, each path that the record still lists, from its copy. Once a path
// is back (flushed to disk), the record is written again without it, durably: whoever finishes a
// restoration cut after that puts back only the paths not yet back, and what changed since in the
// others stays. The record goes once the last one is back. Answers the paths put back.
Result<std::vector<std::string>> restore_from_record(const platform::Installation& inst, InstallRecord record);

// Checks the copies that the record names: a record whose copies are gone, or are not in a
// private folder of this user's, is refused with a text naming it.
Result<void> check_recorded_copies(const platform::Installation& inst, const InstallRecord& record);

// check_recorded_copies, then restore_from_record; nothing is changed when the copies are
// refused. The caller holds the installation's lock.
Result<std::vector<std::string>> finish_interrupted_installation(const platform::Installation& inst,
                                                                 InstallRecord record);

inline constexpr const char* RESUME_TEXT = "Reprise de l'installation interrompue";

// An installation cut short, found at the program's start, with the lock that keeps every other
// installation out until it is finished.
struct CutInstallation {
    InstallLock lock;
    InstallRecord record;
};

// The quick part of the program's start on the server machine: when the installation holds a
// record and no installation runs, takes the lock, reads the record and checks its copies.
// Answers the installation to finish (finish_cut_installation), nothing when there is nothing to
// finish, or as its error the line that says why it cannot be finished.
Result<std::optional<CutInstallation>> find_cut_installation(const platform::Installation& inst);

// The start-up line of an installation cut short that cannot be finished, and why.
std::string refused_line(const std::string& why);

// The long part: puts the paths back (restore_from_record) and answers the line that says which,
// or why it failed. The lock goes when it ends.
std::string finish_cut_installation(const platform::Installation& inst, CutInstallation cut);

}  // namespace orvalis::install
