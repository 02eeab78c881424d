#include "updater/install/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "platform/user_folders.hpp"
#include "updater/install/file_ops.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

namespace {

// The installation root, as a folder to work in by name, reached from / with every link on the way
// followed only when root or this user owns it and what it leads to, so that the lock and the
// record are never written where another account points them. Missing (or not a folder): none.
Result<file::UniqueFd> open_root(const fs::path& root, bool& missing) {
    missing = false;
    const auto none = [&] {
        missing = true;
        return file::UniqueFd();
    };
    auto placed = file::place_through_trusted_links(root, file::LinkTargets::Trusted);
    if (!placed) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return none();
        return fail(std::move(placed.error()));
    }
    struct stat st {};
    if (!placed->file) return none();
    if (::fstat(placed->file.get(), &st) != 0) return fail(file::errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return none();
    file::UniqueFd fd(::openat(placed->file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(file::errno_text(errno));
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
    const auto system = [&](int err) { return failed(fmt::format("{} : {}", display(path), file::errno_text(err))); };
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failed(fmt::format("{} : {}", display(root), dir.error()));
    if (missing) return InstallLock();
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made readable by all whatever the umask, so that every account of the practice can open
        // it, and writable by its owner alone, so that none can put anything in it.
        file::UniqueFd fd(::openat(dir->get(), INSTALL_LOCK_FILE_NAME, FLAGS | O_CREAT | O_EXCL, 0644));
        if (fd && ::fchmod(fd.get(), 0644) != 0) return system(errno);
        if (!fd && (errno == EACCES || errno == EPERM))
            return failed(fmt::format("impossible de créer {} : le dossier {} n'est pas modifiable par cet utilisateur",
                                      display(path), display(root)));
        if (!fd && errno == EEXIST) fd = file::UniqueFd(::openat(dir->get(), INSTALL_LOCK_FILE_NAME, FLAGS));
        if (!fd && errno == ENOENT) continue;  // gone meanwhile: made again
        if (!fd && errno == ELOOP) return failed(fmt::format("{} est un lien : il n'est pas suivi", display(path)));
        if (!fd && errno == EACCES) {
            // Left by another account (or kept from this one): the file that stands in the way.
            struct stat named {};
            if (::fstatat(dir->get(), INSTALL_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                !file::trusted_owner(named.st_uid))
                return failed(fmt::format("{} appartient à un autre utilisateur", display(path)));
            return failed(fmt::format("{} ne peut pas être ouvert par cet utilisateur", display(path)));
        }
        if (!fd) return system(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return system(errno);
        if (!S_ISREG(st.st_mode)) return failed(fmt::format("{} n'est pas un fichier ordinaire", display(path)));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return fail(INSTALL_BUSY_TEXT);
            return system(errno);
        }
        if (!file::trusted_owner(st.st_uid))
            return failed(fmt::format("{} appartient à un autre utilisateur", display(path)));
        // The lock is the one of the file that the name leads to now, not of one removed meanwhile.
        struct stat named {};
        if (::fstatat(dir->get(), INSTALL_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, named))
            return InstallLock(std::move(*dir), std::move(fd));
    }
    return system(EAGAIN);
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

Result<void> check_record_names(const fs::path& root, const InstallRecord& record) {
    if (!text::is_valid_utf8(record.preservation.native()) || !text::is_valid_utf8(record.version))
        return failf("{} ne peut pas être écrit : chemin ou version hors UTF-8",
                     display(root / INSTALL_RECORD_FILE_NAME));
    return {};
}

namespace {

// Writes the record in the root open at `dir`: written beside, flushed, renamed into place and
// the folder flushed. The lock is held: no one else writes one.
Result<void> store_record(int dir, const fs::path& path, const InstallRecord& record) {
    // What a run cut while it wrote its record left.
    const std::string tmp_prefix = fmt::format(".{}.tmp-", INSTALL_RECORD_FILE_NAME);
    remove_leftovers(dir, tmp_prefix);
    std::random_device rd;
    const std::string tmp = fmt::format("{}{}-{:08x}", tmp_prefix, ::getpid(), rd());
    const auto failed = [&](int err) {
        (void)::unlinkat(dir, tmp.c_str(), 0);
        return failf("{} : {}", display(path), file::errno_text(err));
    };
    file::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return failf("{} : {}", display(path), file::errno_text(errno));
    if (auto w = file::write_all(fd.get(), record_text(record)); !w) return failed(EIO);
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (::close(fd.release()) != 0) return failed(errno);
    if (::renameat(dir, tmp.c_str(), dir, INSTALL_RECORD_FILE_NAME) != 0) return failed(errno);
    if (::fsync(dir) != 0) return failf("{} : {}", display(path), file::errno_text(errno));
    return {};
}

// The record removed from the root open at `dir`, and its removal flushed.
Result<void> remove_record(int dir, const fs::path& path) {
    if (::unlinkat(dir, INSTALL_RECORD_FILE_NAME, 0) != 0 && errno != ENOENT)
        return failf("{} : {}", display(path), file::errno_text(errno));
    if (::fsync(dir) != 0) return failf("{} : {}", display(path), file::errno_text(errno));
    return {};
}

Result<file::UniqueFd> existing_root(const fs::path& root) {
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failf("{} : {}", display(root), dir.error());
    if (missing) return failf("{} : {}", display(root), file::errno_text(ENOENT));
    return dir;
}

}  // namespace

Result<void> write_install_record(const fs::path& root, const InstallRecord& record) {
    const fs::path path = root / INSTALL_RECORD_FILE_NAME;
    if (auto r = check_record_names(root, record); !r) return r;
    if (auto r = flush_file_system(record.preservation); !r) return r;
    auto dir = existing_root(root);
    if (!dir) return fail(dir.error());
    return store_record(dir->get(), path, record);
}

Result<std::optional<InstallRecord>> read_install_record(const fs::path& root) {
    const fs::path path = root / INSTALL_RECORD_FILE_NAME;
    bool missing = false;
    auto dir = open_root(root, missing);
    if (!dir) return failf("Lecture {} : {}", display(path), dir.error());
    if (missing) return std::optional<InstallRecord>();
    struct stat st {};
    const file::UniqueFd named = file::look_at(dir->get(), INSTALL_RECORD_FILE_NAME, st);
    if (!named && errno == ENOENT) return std::optional<InstallRecord>();
    if (!named) return failf("Lecture {} : {}", display(path), file::errno_text(errno));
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

Result<std::vector<std::string>> restore_from_record(const platform::Installation& inst, InstallRecord record) {
    const fs::path path = inst.root / INSTALL_RECORD_FILE_NAME;
    auto dir = existing_root(inst.root);
    if (!dir) return fail(dir.error());
    std::vector<std::string> restored;
    for (const auto rel : RESTORE_ORDER) {
        const auto listed = std::find(record.saved.begin(), record.saved.end(), rel);
        if (listed == record.saved.end()) continue;  // back already, or never saved
        auto back = restore_preserved_path(inst.htdocs, record.preservation, rel);
        if (!back) return fail(back.error());
        if (*back) {
            // The path is on disk before the record stops naming it.
            if (auto r = flush_file_system(inst.htdocs); !r) return fail(r.error());
            restored.emplace_back(rel);
        }
        record.saved.erase(listed);
        // The last one goes with the record itself.
        if (!record.saved.empty()) {
            if (auto r = store_record(dir->get(), path, record); !r) return fail(r.error());
        }
    }
    if (auto r = remove_record(dir->get(), path); !r) return fail(r.error());
    return restored;
}

Result<void> check_recorded_copies(const platform::Installation& inst, const InstallRecord& record) {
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
    return {};
}

Result<std::vector<std::string>> finish_interrupted_installation(const platform::Installation& inst,
                                                                 InstallRecord record) {
    if (auto r = check_recorded_copies(inst, record); !r) return fail(r.error());
    return restore_from_record(inst, std::move(record));
}

std::string refused_line(const std::string& why) {
    return fmt::format("[mise à jour] ⚠️ reprise de l'installation interrompue impossible : {}\n", why);
}

namespace {

// The start-up line of a finished installation, naming only the paths put back.
std::string resumed_line(const std::vector<std::string>& restored, const fs::path& copies) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SHOWN = {
        {{"logo", "logo"}, {"documents", "documents"}, {"app/model/connect.php", "connect.php"}}};
    std::vector<std::string_view> names;
    for (const auto& [rel, shown] : SHOWN)
        if (std::find(restored.begin(), restored.end(), rel) != restored.end()) names.push_back(shown);
    if (names.empty())
        return "[mise à jour] ⚠️ installation interrompue reprise : rien à restaurer, les chemins protégés l'étaient "
               "déjà.\n";
    std::string list(names.front());
    for (size_t i = 1; i < names.size(); ++i)
        list += fmt::format("{}{}", i + 1 == names.size() ? " et " : ", ", names[i]);
    const bool plural = names.size() > 1 || names.front() == "documents";
    return fmt::format("[mise à jour] ⚠️ installation interrompue reprise : {} {} depuis {}.\n", list,
                       plural ? "restaurés" : "restauré", display(copies));
}

}  // namespace

Result<std::optional<CutInstallation>> find_cut_installation(const platform::Installation& inst) {
    // Nothing to look at unless a record is there.
    struct stat st {};
    if (::lstat((inst.root / INSTALL_RECORD_FILE_NAME).c_str(), &st) != 0) return std::nullopt;
    auto lock = lock_installation(inst.root);
    if (!lock) {
        // An installation under way holds it: the record is its own.
        if (lock.error() == INSTALL_BUSY_TEXT) return std::nullopt;
        return fail(refused_line(lock.error()));
    }
    auto record = read_install_record(inst.root);
    if (!record) return fail(refused_line(record.error()));
    if (!*record) return std::nullopt;  // finished meanwhile
    if (auto r = check_recorded_copies(inst, **record); !r) return fail(refused_line(r.error()));
    return std::optional<CutInstallation>(CutInstallation{std::move(*lock), std::move(**record)});
}

std::string finish_cut_installation(const platform::Installation& inst, CutInstallation cut) {
    const fs::path copies = cut.record.preservation;
    auto restored = restore_from_record(inst, std::move(cut.record));
    if (!restored) return refused_line(restored.error());
    return resumed_line(*restored, copies);
}

}  // namespace orvalis::install
