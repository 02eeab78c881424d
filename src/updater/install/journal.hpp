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
// INSTALL_BUSY_TEXT. The file is opened without following a link and is then checked on its
// descriptor: a regular file, owned by root or this user. It is made readable by all, so that
// another account of the practice can open it and take the same lock, and writable by its owner
// alone. No installation root (a workstation): no lock and no error, there is nothing to protect.
// Other failures: "Verrou d'installation : {}".
Result<InstallLock> lock_installation(const std::filesystem::path& root);

inline constexpr const char* INSTALL_RECORD_FILE_NAME = "update-in-progress.json";

// An installation under way: what it installs, where the copies of the practice's own paths are
// and which of them were saved.
struct InstallRecord {
    std::string version;
    std::filesystem::path preservation;  // absolute
    std::vector<std::string> saved;      // entries of PRESERVED_PATHS
};

// Writes the record into the installation root durably, before the first change to htdocs: the
// copies are flushed to disk first, then the record is written beside, flushed, renamed into place
// and the folder flushed. The error is a description.
Result<void> write_install_record(const std::filesystem::path& root, const InstallRecord& record);

// The record of an installation under way, if the root holds one. It is read only from a regular
// file of root's or this user's, opened without following a link; anything else is refused with
// a text naming it, and nothing is followed.
Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& root);

// Once the restoration is done: the restored paths flushed to disk, then the record removed and
// its removal flushed. The error is a description.
Result<void> remove_install_record(const platform::Installation& inst);

// Puts the preserved paths back from the copies that the record names, then removes it. A record
// whose copies are gone, or are not in a private folder of this user's, is refused with a text
// naming it, and nothing is changed. The caller holds the installation's lock.
Result<void> finish_interrupted_installation(const platform::Installation& inst, const InstallRecord& record);

inline constexpr const char* RESUME_TEXT = "Reprise de l'installation interrompue";

// The program's start on the server machine: when the installation holds a record and no
// installation runs, finishes the one that was cut (finish_interrupted_installation) and answers
// the line that says so, or why it could not; nothing when there was nothing to finish.
std::optional<std::string> resume_at_startup(const platform::Installation& inst);

}  // namespace orvalis::install
