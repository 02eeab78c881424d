#include "updater/install/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/user_folders.hpp"
#include "updater/install/file_ops.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

namespace {

// The installation root, as a folder to work in by name. Missing (or not a folder): none.
Result<file::UniqueFd> open_root(const fs::path& root, bool& missing) {
    missing = false;
    file::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            missing = true;
            return file::UniqueFd();
        }
        return fail(file::errno_text(errno));
    }
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

InstallLock& InstallLock::operator=(InstallLock&& o) noexcept {
    if (this != &o) {
        release();
        dir_ = std::move(o.dir_);
        file_ = std::move(o.file_);
    }
    return *this;
}

void InstallLock::release() noexcept {
    if (!file_) return;
    // The file goes while it is still held, and only when its name still leads to it: a run that
    // opened it meanwhile finds, once it has the lock, that the name leads elsewhere, and makes
    // its own.
    struct stat held {};
    struct stat named {};
    if (::fstat(file_.get(), &held) == 0 &&
        ::fstatat(dir_.get(), INSTALL_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
        (void)::unlinkat(dir_.get(), INSTALL_LOCK_FILE_NAME, 0);  // one that stays is taken next time
    file_.reset();
    dir_.reset();
}

Result<InstallLock> lock_installation(const fs::path& root) {
    const fs::path path = root / INSTALL_LOCK_FILE_NAME;
    const auto failed = [&](std::string why) { return failf("Verrou d'installation : {}", why); };
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failed(dir.error());
    if (missing) return InstallLock();
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made readable by all whatever the umask, so that every account of the practice can open
        // it, and writable by its owner alone, so that none can put anything in it.
        file::UniqueFd fd(::openat(dir->get(), INSTALL_LOCK_FILE_NAME, FLAGS | O_CREAT | O_EXCL, 0644));
        if (fd && ::fchmod(fd.get(), 0644) != 0) return failed(file::errno_text(errno));
        if (!fd && errno == EEXIST) fd = file::UniqueFd(::openat(dir->get(), INSTALL_LOCK_FILE_NAME, FLAGS));
        if (!fd && errno == ENOENT) continue;  // gone meanwhile: made again
        if (!fd && errno == ELOOP) return failed(fmt::format("{} est un lien : il n'est pas suivi", display(path)));
        if (!fd) return failed(file::errno_text(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(file::errno_text(errno));
        if (!S_ISREG(st.st_mode)) return failed(fmt::format("{} n'est pas un fichier ordinaire", display(path)));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return fail(INSTALL_BUSY_TEXT);
            return failed(file::errno_text(errno));
        }
        if (!file::trusted_owner(st.st_uid))
            return failed(fmt::format("{} appartient à un autre utilisateur", display(path)));
        // The lock is the one of the file that the name leads to now, not of one removed meanwhile.
        struct stat named {};
        if (::fstatat(dir->get(), INSTALL_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, named))
            return InstallLock(std::move(*dir), std::move(fd));
    }
    return failed(file::errno_text(EAGAIN));
}

namespace {

constexpr size_t RECORD_LIMIT = 64 * 1024;

std::string record_text(const InstallRecord& r) {
    Json j;
    j["version"] = r.version;
    j["preserves"] = r.preservation.native();
    j["chemins"] = r.saved;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

// Flushes the file system that holds `dir` (every copy made there) to disk.
Result<void> flush_file_system(const fs::path& dir) {
    const file::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failf("{} : {}", display(dir), file::errno_text(errno));
    if (::syncfs(fd.get()) != 0) return failf("{} : {}", display(dir), file::errno_text(errno));
    return {};
}

}  // namespace

Result<void> write_install_record(const fs::path& root, const InstallRecord& record) {
    const fs::path path = root / INSTALL_RECORD_FILE_NAME;
    // A name the record could not carry whole would name other copies.
    if (!text::is_valid_utf8(record.preservation.native()) || !text::is_valid_utf8(record.version))
        return failf("{} ne peut pas être écrit : chemin ou version hors UTF-8", display(path));
    if (auto r = flush_file_system(record.preservation); !r) return r;
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failf("{} : {}", display(root), dir.error());
    if (missing) return failf("{} : {}", display(root), file::errno_text(ENOENT));
    // What a run cut while it wrote its record left (the lock is held: no one else writes one).
    const std::string tmp_prefix = fmt::format(".{}.tmp-", INSTALL_RECORD_FILE_NAME);
    remove_leftovers(dir->get(), tmp_prefix);
    std::random_device rd;
    const std::string tmp = fmt::format("{}{}-{:08x}", tmp_prefix, ::getpid(), rd());
    const auto failed = [&](int err) {
        (void)::unlinkat(dir->get(), tmp.c_str(), 0);
        return failf("{} : {}", display(path), file::errno_text(err));
    };
    file::UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return failf("{} : {}", display(path), file::errno_text(errno));
    if (auto w = file::write_all(fd.get(), record_text(record)); !w) return failed(EIO);
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (::close(fd.release()) != 0) return failed(errno);
    if (::renameat(dir->get(), tmp.c_str(), dir->get(), INSTALL_RECORD_FILE_NAME) != 0) return failed(errno);
    if (::fsync(dir->get()) != 0) return failf("{} : {}", display(path), file::errno_text(errno));
    return {};
}

Result<std::optional<InstallRecord>> read_install_record(const fs::path& root) {
    const fs::path path = root / INSTALL_RECORD_FILE_NAME;
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failf("Lecture {} : {}", display(path), dir.error());
    if (missing) return std::optional<InstallRecord>();
    const file::UniqueFd named(::openat(dir->get(), INSTALL_RECORD_FILE_NAME, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named && errno == ENOENT) return std::optional<InstallRecord>();
    if (!named) return failf("Lecture {} : {}", display(path), file::errno_text(errno));
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) return failf("Lecture {} : {}", display(path), file::errno_text(errno));
    if (S_ISLNK(st.st_mode)) return failf("{} est un lien : il n'est pas suivi", display(path));
    if (!S_ISREG(st.st_mode)) return failf("{} n'est pas un fichier ordinaire", display(path));
    if (!file::trusted_owner(st.st_uid)) return failf("{} appartient à un autre utilisateur", display(path));
    // Read through the very file checked.
    auto bytes = file::read_small_file(fmt::format("/proc/self/fd/{}", named.get()), RECORD_LIMIT);
    if (!bytes) return failf("Lecture {} : {}", display(path), bytes.error());
    const auto invalid = [&](std::string_view why) { return failf("{} est illisible : {}", display(path), why); };
    auto doc = parse_json(*bytes);
    if (!doc) return invalid(doc.error());
    if (!doc->is_object()) return invalid("un objet JSON est attendu");
    const auto version = doc->find("version");
    const auto preserves = doc->find("preserves");
    const auto saved = doc->find("chemins");
    if (version == doc->end() || !version->is_string()) return invalid("version manquante");
    if (preserves == doc->end() || !preserves->is_string()) return invalid("preserves manquant");
    if (saved == doc->end() || !saved->is_array()) return invalid("chemins manquants");
    InstallRecord record{version->get<std::string>(), fs::path(preserves->get<std::string>()), {}};
    if (!record.preservation.is_absolute()) return invalid("preserves n'est pas un chemin absolu");
    for (const auto& s : *saved) {
        if (!s.is_string() ||
            std::find(PRESERVED_PATHS.begin(), PRESERVED_PATHS.end(), s.get<std::string>()) == PRESERVED_PATHS.end())
            return invalid("chemin inconnu dans chemins");
        record.saved.push_back(s.get<std::string>());
    }
    return std::optional<InstallRecord>(std::move(record));
}

Result<void> remove_install_record(const platform::Installation& inst) {
    const fs::path path = inst.root / INSTALL_RECORD_FILE_NAME;
    // An installation without an application folder has nothing restored in it to flush.
    std::error_code ec;
    if (auto r = flush_file_system(fs::is_directory(inst.htdocs, ec) ? inst.htdocs : inst.root); !r) return r;
    bool missing = false;
    auto dir = open_root(inst.root, missing);
    if (!dir) return failf("{} : {}", display(path), dir.error());
    if (missing) return {};
    if (::unlinkat(dir->get(), INSTALL_RECORD_FILE_NAME, 0) != 0 && errno != ENOENT)
        return failf("{} : {}", display(path), file::errno_text(errno));
    if (::fsync(dir->get()) != 0) return failf("{} : {}", display(path), file::errno_text(errno));
    return {};
}

Result<void> finish_interrupted_installation(const platform::Installation& inst, const InstallRecord& record) {
    const fs::path path = inst.root / INSTALL_RECORD_FILE_NAME;
    // The copies are read only from a folder that no one else can change.
    auto copies = platform::private_dir_exists(record.preservation);
    if (!copies) return failf("les copies que nomme {} sont refusées : {}", display(path), copies.error());
    if (!*copies)
        return failf("les copies que nomme {} sont introuvables : {}", display(path), display(record.preservation));
    for (const auto& rel : record.saved) {
        const fs::path copy = record.preservation / rel;
        struct stat st {};
        if (::lstat(copy.c_str(), &st) != 0)
            return failf("les copies que nomme {} sont introuvables : {} : {}", display(path), display(copy),
                         file::errno_text(errno));
    }
    if (auto r = restore_preserved_paths(inst.htdocs, record.preservation); !r) return r;
    return remove_install_record(inst);
}

std::optional<std::string> resume_at_startup(const platform::Installation& inst) {
    const auto refused = [](const std::string& why) {
        return fmt::format("[mise à jour] ⚠️ reprise de l'installation interrompue impossible : {}\n", why);
    };
    // Nothing to look at unless a record is there.
    struct stat st {};
    if (::lstat((inst.root / INSTALL_RECORD_FILE_NAME).c_str(), &st) != 0) return std::nullopt;
    auto lock = lock_installation(inst.root);
    if (!lock) {
        // An installation under way holds it: the record is its own.
        if (lock.error() == INSTALL_BUSY_TEXT) return std::nullopt;
        return refused(lock.error());
    }
    auto record = read_install_record(inst.root);
    if (!record) return refused(record.error());
    if (!*record) return std::nullopt;  // finished meanwhile
    if (auto r = finish_interrupted_installation(inst, **record); !r) return refused(r.error());
    return fmt::format(
        "[mise à jour] ⚠️ installation interrompue reprise : logo, documents et connect.php restaurés depuis {}.\n",
        display((*record)->preservation));
}

}  // namespace orvalis::install
