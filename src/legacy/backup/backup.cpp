#include "legacy/backup/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "legacy/backup/format.hpp"
#include "platform/process.hpp"
#include "platform/user_folders.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvalis::backup {
namespace fs = std::filesystem;
using text::ascii_lower;
using text::is_valid_utf8;

namespace {

constexpr std::array<const char*, 5> MYSQLDUMP_OPTIONS{"--single-transaction", "--routines", "--triggers", "--events",
                                                       "--default-character-set=utf8mb4"};
// A run writes under this name (never a backup name) and renames the file once complete.
constexpr std::string_view TEMP_PREFIX = ".orvalis-backup-";
constexpr std::string_view TEMP_SUFFIX = ".part";
// How many numbered names a backup that may not replace a file tries ("…_2" to "…_999").
constexpr int NAME_TRIES = 999;
// mysqldump writes 4 KiB at a time: let its output gather in a 1 MiB pipe rather than waking
// this reader at every write (the difference is about a third of the dump's time).
constexpr platform::StreamTuning DUMP_TUNING{1 << 20, std::chrono::milliseconds(2)};
// Start the write-back every so many bytes, so that the final flush stays short.
constexpr off_t WRITEBACK_STEP = 8 << 20;

using file::UniqueFd;

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.string()); }

bool is_temp_name(std::string_view name) { return name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX); }

// Whether the file system of `fd` keeps owners that are no accounts of this machine: a USB drive's
// FAT, exFAT or NTFS, an SMB share, a FUSE mount (ntfs-3g's fuseblk included). Every entry there
// shows the owner that the mount gives it, whoever wrote it.
bool owners_are_no_accounts(int fd) {
    // Not in <linux/magic.h>: the kernel's ntfs and ntfs3 drivers.
    constexpr std::uint32_t NTFS_MAGIC = 0x5346544e, NTFS3_MAGIC = 0x7366746e;
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0) return false;
    switch (static_cast<std::uint32_t>(sfs.f_type)) {
        case MSDOS_SUPER_MAGIC:  // vfat and msdos
        case EXFAT_SUPER_MAGIC:
        case NTFS_MAGIC:
        case NTFS3_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case FUSE_SUPER_MAGIC: return true;
        default: return false;
    }
}

// Whose entries of a backup folder are the user's: root's and the user's, the only ones that are
// counted, followed, listed or deleted. One rule per folder, for the rotation, the listing, the
// recent-backup test and the sweep alike.
struct Owners {
    // A file system whose owners are no accounts: every entry is the user's.
    bool everyone = false;
    // A share that maps the user's files to one account of its own (root squashed to nobody on
    // NFS) shows them as that account's: the owner that the run's new file got there.
    std::optional<uid_t> also;
    bool ours(uid_t uid) const { return everyone || uid == 0 || uid == ::geteuid() || uid == also; }
};

Owners owners_of(int dir) { return Owners{owners_are_no_accounts(dir), std::nullopt}; }

struct FileId {
    dev_t dev;
    ino_t ino;
    uid_t owner = 0;  // as the folder's file system shows it
};
bool is_file(const struct stat& st, const FileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

timefmt::Clock::time_point mtime(const struct stat& st) {
    return timefmt::Clock::time_point(std::chrono::duration_cast<timefmt::Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

UniqueFd open_folder(const fs::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A backup folder open for a run, a rotation or a listing, and whose entries there are the user's.
struct Folder {
    UniqueFd fd;
    Owners owners;
};

Folder open_folder_and_rule(const fs::path& folder) {
    UniqueFd fd = open_folder(folder);
    const Owners owners = fd ? owners_of(fd.get()) : Owners{};
    return Folder{std::move(fd), owners};
}

// The names in the folder open at `dir`, in the listing's order; unreadable entries passed over.
std::vector<std::string> folder_names(int dir) {
    std::vector<std::string> out;
    // A listing of its own: the folder's descriptor keeps its place for the callers.
    UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return out;
    const Handle<DIR*, ::closedir> d(::fdopendir(fd.get()));
    if (!d) return out;
    (void)fd.release();  // the listing's now, closed with it
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") out.emplace_back(name);
    }
    return out;
}

// Where the link looked at leads, read from that link itself (never by its name again); further
// links on the way are followed only when root's or the user's. None when it leads nowhere.
UniqueFd link_target(int dir, const UniqueFd& link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) == target.size()) return {};
    target.resize(static_cast<size_t>(n));
    auto placed = file::place_from(dir, ".", target, file::LinkTargets::Any);
    if (!placed) return {};
    return std::move(placed->file);
}

// One backup file of a folder that counts: its name, and the file's own data (a link's target).
struct BackupEntry {
    std::string name;
    struct stat st;
};

// The folder's backup files that count: a backup's name, the user's (by the folder's rule), a
// regular file, a link followed only when it is the user's and leads to a file of the user's. In a
// folder that others may write, their files (dated in the future, say) and their links (to files
// of theirs) are passed over.
std::vector<BackupEntry> backup_entries(int dir, const Owners& owners) {
    std::vector<BackupEntry> out;
    for (auto& name : folder_names(dir)) {
        if (!is_backup_file(fs::path(name))) continue;
        struct stat st {};
        const UniqueFd entry = file::look_at(dir, name.c_str(), st);
        if (!entry || !owners.ours(st.st_uid)) continue;
        if (S_ISLNK(st.st_mode)) {
            const UniqueFd target = link_target(dir, entry);
            // Its owner as the file system it is on shows owners.
            if (!target || ::fstat(target.get(), &st) != 0 ||
                !Owners{owners_are_no_accounts(target.get()), owners.also}.ours(st.st_uid))
                continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back({std::move(name), st});
    }
    return out;
}

// A new temporary file in the folder, private to the user, locked before anything is written;
// `name` is its name.
Result<UniqueFd> create_temp_file(int dir, std::string& name) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail(file::errno_text(EIO));
        std::string candidate(TEMP_PREFIX);
        for (const unsigned char c : random) candidate.push_back(ALPHABET[c % (sizeof ALPHABET - 1)]);
        candidate += TEMP_SUFFIX;
        UniqueFd fd(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return fail(file::errno_text(errno));
        }
        // Nobody else can hold the lock of a file this new and empty. Where the file system keeps
        // no locks (a share without a lock service) the run goes on: another run's sweep cannot
        // take the lock either, and leaves the file alone.
        (void)::flock(fd.get(), LOCK_EX);
        name = std::move(candidate);
        return fd;
    }
    return fail(file::errno_text(EEXIST));
}

// Removes what runs that were killed left behind: a temporary file of the user's that nobody
// holds locked and that already got its header (a run locks its file before writing anything to
// it).
void remove_stale_temp_files(int dir, const Owners& owners) {
    for (const auto& name : folder_names(dir)) {
        if (!is_temp_name(name)) continue;
        struct stat st {
        }, by_name{};
        const UniqueFd named = file::look_at(dir, name.c_str(), st);
        if (!named || !S_ISREG(st.st_mode) || !owners.ours(st.st_uid) || st.st_size == 0) continue;
        const UniqueFd fd = file::open_looked_at(named);
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_file(by_name, FileId{st.st_dev, st.st_ino}))
            (void)::unlinkat(dir, name.c_str(), 0);  // one that stays is swept again next time
    }
}

bool has_recent_backup(int dir, const Owners& owners) {
    const auto now = timefmt::Clock::now();
    const auto threshold = now - RECENT_BACKUP_WINDOW;
    // A file dated further ahead than the window was not written by a run of this clock (a wrong
    // clock's): it must not stop the automatic backups for good.
    const auto ahead = now + RECENT_BACKUP_WINDOW;
    return std::ranges::any_of(backup_entries(dir, owners), [&](const BackupEntry& e) {
        const auto t = mtime(e.st);
        return t > threshold && t < ahead;
    });
}

std::string stamp() { return timefmt::format_local(timefmt::Clock::now(), BACKUP_NAME_TIME_FORMAT); }

// The file name without its suffix: "backup_{stamp}" or "{prefix}_{stamp}".
std::string backup_stem(std::optional<std::string_view> prefix) {
    return (prefix ? std::string(*prefix) : std::string("backup")) + "_" + stamp();
}

// Renames `from` to `to` in the folder without replacing anything: false when `to` is taken.
Result<bool> rename_no_replace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(file::errno_text(errno));
    // A file system without it (FUSE mounts, some network shares): a hard link never replaces either.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        // A temporary name that stays is only a second name of the backup: the next run's sweep
        // removes that name.
        (void)::unlinkat(dir, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return fail(file::errno_text(errno));
    // Nor hard links (some FUSE mounts and network shares): the name is first taken by an empty
    // file of this run's, made only where there is none, and the backup is renamed over it; a
    // look at the name and then a rename could replace a file made between the two.
    const UniqueFd held(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held) {
        if (errno == EEXIST) return false;
        return fail(file::errno_text(errno));
    }
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return true;
    const int err = errno;
    // The empty file goes, unless something else has taken its name meanwhile.
    struct stat mine {
    }, there{};
    if (::fstat(held.get(), &mine) == 0 && ::fstatat(dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_file(there, FileId{mine.st_dev, mine.st_ino}))
        (void)::unlinkat(dir, to.c_str(), 0);
    return fail(file::errno_text(err));
}

// Gives the finished temporary file its backup name and answers that name. `replace`: the name of
// the minute may replace a file of the user's (a second backup in the same minute replaces the
// first); otherwise, and in place of another account's file, a taken name is left as it is and
// the next number is tried.
Result<std::string> place_backup(int dir, const std::string& tmp, const std::string& stem, bool replace,
                                 const Owners& owners) {
    for (int n = 1; n <= NAME_TRIES; ++n) {
        const std::string name = n == 1 ? stem + std::string(BACKUP_FILE_SUFFIX)
                                        : fmt::format("{}_{}{}", stem, n, BACKUP_FILE_SUFFIX);
        if (replace && n == 1) {
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !owners.ours(st.st_uid)) continue;
            if (::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return name;
            // A sticky folder keeps a file for its owner: the next name.
            if (errno != EPERM && errno != EACCES) return fail(file::errno_text(errno));
            continue;
        }
        auto placed = rename_no_replace(dir, tmp, name);
        if (!placed) return fail(placed.error());
        if (*placed) return name;
    }
    return fail(file::errno_text(EEXIST));
}

// Deletes an old backup unless it is this run's new file, has changed since the listing, or is
// held locked by a running backup (another run's new file).
void remove_old_backup(int dir, const BackupEntry& e, const std::optional<FileId>& written) {
    if (written && is_file(e.st, *written)) return;
    struct stat st {};
    const UniqueFd named = file::look_at(dir, e.name.c_str(), st);
    if (!named) return;
    // A link is deleted (its target stays).
    if (!S_ISLNK(st.st_mode)) {
        if (!is_file(st, FileId{e.st.st_dev, e.st.st_ino})) return;
        const UniqueFd fd = file::open_looked_at(named);
        if (fd) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
        } else if (errno != EACCES) {
            return;  // an unreadable file is deleted all the same
        }
    }
    (void)::unlinkat(dir, e.name.c_str(), 0);  // one that cannot go stays; the rotation goes on
}

// `written`: this run's new file, which stays.
void rotate(int dir, const Owners& owners, const std::optional<FileId>& written) {
    const std::string safety = std::string(SAFETY_BACKUP_PREFIX) + "_";
    std::vector<BackupEntry> kept;
    for (auto& e : backup_entries(dir, owners))
        if (!e.name.starts_with(safety)) kept.push_back(std::move(e));
    // Newest first; a file dated ahead of this clock by more than the recent window has a date
    // that says nothing (a wrong clock wrote it): such files come after every other, so that they
    // go before any backup with a true date, not the other way round.
    const auto ahead = timefmt::Clock::now() + RECENT_BACKUP_WINDOW;
    const auto rank = [&](const BackupEntry& e) {
        const auto t = mtime(e.st);
        return std::pair(t < ahead, t);
    };
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const BackupEntry& a, const BackupEntry& b) { return rank(a) > rank(b); });
    for (size_t i = BACKUPS_KEPT; i < kept.size(); ++i) remove_old_backup(dir, kept[i], written);
}

BackupListEntry list_entry(const fs::path& folder, const BackupEntry& e) {
    const auto t = mtime(e.st);
    return BackupListEntry{lossy(folder / e.name), text::lossy_utf8(e.name), static_cast<std::uint64_t>(e.st.st_size),
                           timefmt::rfc3339_local(t), timefmt::format_local(t, BACKUP_DATE_DISPLAY_FORMAT)};
}

// The folder made when missing: the program's own along its checked path, a chosen one as chosen.
Result<void> make_folder(const BackupFolder& folder) {
    if (folder.program_own) {
        if (auto r = platform::private_dir(folder.path); !r) return fail(r.error());
        return {};
    }
    std::error_code ec;
    fs::create_directories(folder.path, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The backup folder, made when missing and opened: every step of a run works in it through this
// descriptor. What killed runs left there goes first.
Result<Folder> open_backup_folder(const BackupFolder& folder) {
    if (auto r = make_folder(folder); !r) return failf("Création du dossier de sauvegarde : {}", r.error());
    Folder dir = open_folder_and_rule(folder.path);
    if (!dir.fd) return failf("Création du dossier de sauvegarde : {}", file::errno_text(errno));
    remove_stale_temp_files(dir.fd.get(), dir.owners);
    return dir;
}

// What each kind of backup is.
struct KindRules {
    std::optional<std::string_view> prefix;  // of its name, before the time stamp
    bool skip_if_recent;                     // a backup of the last 30 minutes makes it needless
    bool replaces_its_minute;                // it may replace the user's file of its minute
};

KindRules rules_of(BackupKind kind) {
    switch (kind) {
        case BackupKind::automatic: return {std::nullopt, true, true};
        case BackupKind::before_restore:
            // Safety backups keep every earlier one.
            return {SAFETY_BACKUP_PREFIX, false, false};
        case BackupKind::by_hand:
        case BackupKind::before_update: break;
    }
    return {std::nullopt, false, true};
}

// The encrypted file of one run, written as the dump comes: a temporary file of the folder,
// private to the user and locked from before its first byte to the end of the run, that takes
// the header, the ciphertext of each piece of the dump and the tag; once on disk it is given its
// backup name. Until then it is removed when it goes. Its own failures read "Écriture du fichier
// chiffré : {}"; the encryption's keep their texts.
class EncryptedFile {
public:
    EncryptedFile(int dir, BackupEncryptor enc) : dir_(dir), enc_(std::move(enc)) {}
    EncryptedFile(const EncryptedFile&) = delete;
    EncryptedFile& operator=(const EncryptedFile&) = delete;
    ~EncryptedFile() {
        // One that stays is the next run's to sweep.
        if (fd_ && !placed_) (void)::unlinkat(dir_, name_.c_str(), 0);
    }

    // Creates the file and writes the header.
    Result<void> create() {
        auto fd = create_temp_file(dir_, name_);
        if (!fd) return failed_write(fd.error());
        fd_ = std::move(*fd);
        return write(enc_.header());
    }

    // The ciphertext of one piece of the dump.
    Result<void> add(std::string_view plain) {
        cipher_.clear();
        if (auto r = enc_.update(plain, cipher_); !r) return failed(r.error());
        return write(cipher_);
    }

    // The tag, then the file on disk; answers the file, for the rotation to leave.
    Result<FileId> finish() {
        auto tag = enc_.finish();
        if (!tag) return fail(tag.error());
        if (auto r = write(std::string_view(reinterpret_cast<const char*>(tag->data()), tag->size())); !r)
            return fail(r.error());
        if (::fsync(fd_.get()) != 0) return failed_write(file::errno_text(errno));
        struct stat made {};
        if (::fstat(fd_.get(), &made) != 0) return failed_write(file::errno_text(errno));
        return FileId{made.st_dev, made.st_ino, made.st_uid};
    }

    // Gives the finished file its backup name (see place_backup) and answers that name.
    Result<std::string> place(const std::string& stem, bool replace, const Owners& owners) {
        auto name = place_backup(dir_, name_, stem, replace, owners);
        if (!name) return failed_write(name.error());
        placed_ = true;
        // The new name on disk too; the file itself already is, so a failure here loses nothing.
        (void)::fsync(dir_);
        return name;
    }

    std::uint64_t size() const { return written_; }
    // What stopped a write or an encryption: a dump that ended for it is reported with it.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    Error failed(std::string text) {
        failure_ = std::move(text);
        return fail(*failure_);
    }
    Error failed_write(const std::string& cause) {
        return failed(fmt::format("Écriture du fichier chiffré : {}", cause));
    }

    Result<void> write(std::string_view data) {
        if (auto r = file::write_all(fd_.get(), data); !r) return failed_write(r.error());
        written_ += data.size();
        if (static_cast<off_t>(written_) - synced_ >= WRITEBACK_STEP) return write_back();
        return {};
    }

    // Streaming write: start the write-back of the new part, wait for the part before it (long
    // done, as a rule) and drop it from the page cache, so that a large backup neither piles up
    // dirty memory nor pushes the database's files out of the cache. A write-back error is
    // reported once per file, to the first that waits for it: the final fsync would no longer
    // see one that the wait here reported.
    Result<void> write_back() {
        const int fd = fd_.get();
        const auto end = static_cast<off_t>(written_);
        if (::sync_file_range(fd, synced_, end - synced_, SYNC_FILE_RANGE_WRITE) != 0)
            return failed_write(file::errno_text(errno));
        if (synced_ > dropped_) {
            constexpr unsigned WAIT = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
            if (::sync_file_range(fd, dropped_, synced_ - dropped_, WAIT) != 0)
                return failed_write(file::errno_text(errno));
            // Advice only: pages that stay in the cache are no fault.
            (void)::posix_fadvise(fd, dropped_, synced_ - dropped_, POSIX_FADV_DONTNEED);
            dropped_ = synced_;
        }
        synced_ = end;
        return {};
    }

    const int dir_;
    BackupEncryptor enc_;
    std::string name_;
    UniqueFd fd_;  // closed after the unlink: releases the lock last
    bool placed_ = false;
    std::string cipher_;  // one piece's ciphertext
    std::uint64_t written_ = 0;
    off_t synced_ = 0, dropped_ = 0;  // the write-back started up to, and waited for up to
    std::optional<std::string> failure_;
};

// mysqldump of the settings' database, streamed into the file.
Result<void> dump_into(const DbSetup& setup, const fs::path& tool, EncryptedFile& file) {
    if (!setup.connection) return failf("Lancement de mysqldump : {}", setup.connection.error());
    platform::ProcessSpec spec = client_spec(tool, *setup.connection);
    for (const char* o : MYSQLDUMP_OPTIONS) spec.args.emplace_back(o);
    append_database(spec, *setup.cfg);
    const platform::StreamSink sink = [&file](std::string_view piece) { return file.add(piece); };
    auto run = platform::run_process_streaming(spec, nullptr, sink, DUMP_TUNING);
    if (!run) {
        if (file.failure()) return fail(*file.failure());
        return failf("Lancement de mysqldump : {}", run.error());
    }
    if (!run->status.success()) {
        std::string cause = is_valid_utf8(run->err) ? text::one_line(run->err) : std::string();
        if (cause.empty()) cause = platform::describe_exit(run->status, MYSQLDUMP_TOOL);
        return failf("Sauvegarde échouée : {}", cause);
    }
    return {};
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

Json to_json(const BackupResult& r) {
    Json j = Json::object();
    j["fichier"] = r.fichier;
    j["taille"] = r.taille;
    j["duree_ms"] = r.duree_ms;
    j["skipped"] = r.skipped;
    return j;
}

Json to_json(const BackupListEntry& e) {
    Json j = Json::object();
    j["fichier"] = e.fichier;
    j["nom"] = e.nom;
    j["taille"] = e.taille;
    j["date_iso"] = e.date_iso;
    j["date_humaine"] = e.date_humaine;
    return j;
}

bool is_backup_file(const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return false;
    return ascii_lower(name).ends_with(BACKUP_FILE_SUFFIX);
}

std::string make_backup_file_name() { return backup_stem(std::nullopt) + std::string(BACKUP_FILE_SUFFIX); }

std::string make_prefixed_backup_file_name(std::string_view prefix) {
    return backup_stem(prefix) + std::string(BACKUP_FILE_SUFFIX);
}

Result<BackupResult> backup_database(const DbSession& db, const BackupFolder& folder, std::string_view code,
                                     BackupKind kind) {
    const KindRules rules = rules_of(kind);
    auto dir = open_backup_folder(folder);
    if (!dir) return fail(dir.error());
    if (rules.skip_if_recent && has_recent_backup(dir->fd.get(), dir->owners)) return BackupResult{"", 0, 0, true};

    const DbSetup& setup = db.setup();
    if (!setup.cfg) return fail(setup.cfg.error());
    auto tool = find_mysql_tool(db.env().tools, MYSQLDUMP_TOOL);
    if (!tool) return fail(tool.error());

    const auto started = std::chrono::steady_clock::now();
    auto enc = BackupEncryptor::start(code);
    if (!enc) return fail(enc.error());
    EncryptedFile file(dir->fd.get(), std::move(*enc));
    if (auto r = file.create(); !r) return fail(r.error());
    if (auto r = dump_into(setup, *tool, file); !r) return fail(r.error());
    auto made = file.finish();
    if (!made) return fail(made.error());
    // The owner that the new file got counts as the user's from here on.
    Owners owners = dir->owners;
    owners.also = made->owner;
    auto name = file.place(backup_stem(rules.prefix), rules.replaces_its_minute, owners);
    if (!name) return fail(name.error());

    // The new file stays whatever its date says, and stays locked for any other run's rotation
    // until `file` goes.
    rotate(dir->fd.get(), owners, *made);
    return BackupResult{lossy(folder.path / *name), file.size(), ms_since(started), false};
}

void rotate_backups(const fs::path& folder) {
    if (const Folder dir = open_folder_and_rule(folder); dir.fd) rotate(dir.fd.get(), dir.owners, std::nullopt);
}

std::vector<BackupListEntry> list_backups(const fs::path& folder) {
    std::vector<BackupListEntry> out;
    const Folder dir = open_folder_and_rule(folder);
    if (!dir.fd) return out;
    for (const auto& e : backup_entries(dir.fd.get(), dir.owners)) out.push_back(list_entry(folder, e));
    std::stable_sort(out.begin(), out.end(),
                     [](const BackupListEntry& a, const BackupListEntry& b) { return a.date_iso > b.date_iso; });
    return out;
}

Result<std::vector<BackupListEntry>> list_backup_folder(const BackupFolder& folder) {
    if (folder.program_own) {
        auto there = platform::private_dir_exists(folder.path);
        if (!there) return failf("Lecture du dossier de sauvegarde : {}", there.error());
        if (!*there) return std::vector<BackupListEntry>{};
    }
    return list_backups(folder.path);
}

asio::awaitable<Result<BackupResult>> backup_task(runtime::Runtime& rt, DbSession db, BackupFolder folder,
                                                  std::string code, BackupKind kind, std::string cancelled) {
    return runtime::run_blocking_result(rt, std::move(cancelled),
                                        [db = std::move(db), folder = std::move(folder), code = std::move(code), kind] {
                                            return backup_database(db, folder, code, kind);
                                        });
}

asio::awaitable<Result<BackupResult>> manual_backup_task(runtime::Runtime& rt, DbSession db, BackupFolder folder,
                                                         std::string code, std::string cancelled) {
    return backup_task(rt, std::move(db), std::move(folder), std::move(code), BackupKind::by_hand,
                       std::move(cancelled));
}

asio::awaitable<runtime::TaskResult<void>> auto_backup_task(runtime::Runtime& rt, DbEnv env, BackupFolder folder) {
    return runtime::run_blocking(rt, [env = std::move(env), folder = std::move(folder)] {
        const DbSession db(env);
        auto code = read_code_app(db);
        if (code) (void)backup_database(db, folder, *code, BackupKind::automatic);
    });
}

}  // namespace orvalis::backup
