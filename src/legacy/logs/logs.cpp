#include "legacy/logs/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

namespace orvalis::logs {
namespace {

// Folders on the current path keep their descriptor open (entries are reached relative to it)
// up to this depth; deeper ones are reached through the deepest open one, so that a deep tree
// does not use up the process's descriptors. A relative path that grows long gets a descriptor
// of its own again, to stay within the system's path length.
constexpr size_t OPEN_FOLDERS = 128;
constexpr size_t LONG_RELATIVE_PATH = 2048;

struct Entry {
    std::string name;
    unsigned char type;
};

using Held = std::shared_ptr<const file::UniqueFd>;

struct Frame {
    Held fd;           // owned descriptor, or none
    int anchor = -1;   // the descriptor `rel` is relative to
    std::string rel;   // this folder relative to `anchor` (names of real folders, no link);
                       // empty when anchor is its own
    std::string path;  // the folder's full path
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> entries;
    size_t next = 0;
    int held_error = 0;  // why the folder could not be held for a deletion

    std::string at(const std::string& name) const { return rel.empty() ? name : rel + "/" + name; }
};

// `rel` under `anchor` without following any link on the way, the last name included: a folder
// renamed and replaced by a link meanwhile leads nowhere.
file::UniqueFd open_beneath(int anchor, const std::string& rel, int flags) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    file::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, anchor, rel.c_str(), &how, sizeof how)));
    if (fd || errno != ENOSYS) return fd;
    // A system without openat2: one name at a time, none followed.
    file::UniqueFd above;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = rel.substr(start, slash - start);
        above = file::UniqueFd(
            ::openat(above ? above.get() : anchor, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!above) return above;
    }
    return file::UniqueFd(::openat(above ? above.get() : anchor, rel.c_str() + start, flags));
}

bool list_entries(int fd, std::vector<Entry>& out) {
    file::UniqueFd copy(::dup(fd));
    if (!copy) return false;
    const Handle<DIR*, ::closedir> d(::fdopendir(copy.get()));
    if (!d) return false;
    (void)copy.release();  // the listing closes it now
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back({std::string(n), e->d_type});
    }
    return true;
}

class Walk {
public:
    explicit Walk(LogScanReport& report) : report_(report) {}

    void run(const std::filesystem::path& dir) {
        std::string root = dir.string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // The installation root itself, as configured (links included).
        file::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) enter(std::move(fd), AT_FDCWD, root, root);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next == top.entries.size()) {
                leave();
                continue;
            }
            const Entry e = std::move(top.entries[top.next++]);
            visit(stack_.size() - 1, e);
        }
    }

private:
    void visit(size_t index, const Entry& e) {
        const Frame& parent = stack_[index];
        const std::string rel = parent.at(e.name);
        const std::string path = parent.path + "/" + e.name;
        if (e.type == DT_DIR) {
            enter(open_beneath(parent.anchor, rel, O_RDONLY | O_DIRECTORY), parent.anchor, rel, path);
            return;
        }
        const bool log_file = e.type == DT_REG && is_log_name(e.name);
        if (!log_file && e.type != DT_LNK && e.type != DT_UNKNOWN) return;
        // What the entry is now, the entry itself (a link is not followed here).
        const file::UniqueFd named = open_beneath(parent.anchor, rel, O_PATH);
        struct stat st;
        if (!named || ::fstat(named.get(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            enter(open_beneath(parent.anchor, rel, O_RDONLY | O_DIRECTORY), parent.anchor, rel, path);
        } else if (S_ISREG(st.st_mode)) {
            if (is_log_name(e.name)) record(index, e.name, path, st);
        } else if (S_ISLNK(st.st_mode) && file::trusted_owner(st.st_uid)) {
            follow(index, e.name, path, st);
        }
    }

    // A link of root's or this user's counts as what it leads to: a folder is walked, a regular
    // file recorded with the link's own size (never large: a clean-up never deletes through it).
    // Its target is taken one name at a time from the folder that holds it, as the system would,
    // and every further link on the way is followed only when it is root's or this user's too.
    void follow(size_t index, const std::string& name, const std::string& path, const struct stat& own) {
        const Frame& parent = stack_[index];
        file::UniqueFd opened_folder;
        int folder = parent.anchor;
        if (!parent.rel.empty()) {
            opened_folder = open_beneath(parent.anchor, parent.rel, O_PATH | O_DIRECTORY);
            if (!opened_folder) return;
            folder = opened_folder.get();
        }
        const auto placed = file::place_from(folder, parent.path, name, file::LinkTargets::Any);
        struct stat st;
        if (!placed || !placed->file || ::fstat(placed->file.get(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            // Opened from the path descriptor found: nothing but that folder.
            enter(file::UniqueFd(::openat(placed->file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), -1, {}, path);
        } else if (S_ISREG(st.st_mode) && is_log_name(name)) {
            record(index, name, path, own);
        }
    }

    // Walks a folder just opened (none: passed over) unless it is already on the current path.
    // Without a descriptor of its own it is reached as `rel` under `anchor`.
    void enter(file::UniqueFd fd, int anchor, const std::string& rel, const std::string& path) {
        if (!fd) return;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || on_path_.contains({st.st_dev, st.st_ino})) return;
        Frame f;
        f.path = path;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        if (!list_entries(fd.get(), f.entries)) return;
        if (anchor < 0 || stack_.size() < OPEN_FOLDERS || rel.size() > LONG_RELATIVE_PATH) {
            f.anchor = fd.get();
            f.fd = std::make_shared<const file::UniqueFd>(std::move(fd));
        } else {
            fd.reset();
            f.anchor = anchor;
            f.rel = rel;
        }
        on_path_.insert({f.dev, f.ino});
        stack_.push_back(std::move(f));
    }

    void leave() {
        Frame& f = stack_.back();
        on_path_.erase({f.dev, f.ino});
        stack_.pop_back();
    }

    // The folder of frame `index`, held for the deletion: its own descriptor, or one opened now
    // and known to be that folder.
    Held hold(size_t index) {
        Frame& f = stack_[index];
        if (f.fd || f.held_error) return f.fd;
        file::UniqueFd fd = open_beneath(f.anchor, f.rel, O_PATH | O_DIRECTORY);
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            f.held_error = errno;
            return nullptr;
        }
        if (st.st_dev != f.dev || st.st_ino != f.ino) {
            f.held_error = ENOENT;  // renamed meanwhile: what was scanned is not there
            return nullptr;
        }
        f.fd = std::make_shared<const file::UniqueFd>(std::move(fd));
        return f.fd;
    }

    void record(size_t index, const std::string& name, const std::string& path, const struct stat& st) {
        // The size of the entry itself, as the listing gives it.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const bool large = size > LOG_SIZE_THRESHOLD;
        report_.taille_totale += size;
        LogFileInfo info{text::lossy_utf8(path), size, large, nullptr, {}, 0};
        if (large) {
            report_.taille_recuperable += size;
            ++report_.nb_au_dessus_seuil;
            info.folder = hold(index);
            info.folder_error = stack_[index].held_error;
            info.name = name;
        }
        report_.fichiers.push_back(std::move(info));
    }

    LogScanReport& report_;
    std::vector<Frame> stack_;
    std::set<std::pair<dev_t, ino_t>> on_path_;
};

}  // namespace

Json to_json(const LogFileInfo& f) {
    Json j;
    j["chemin"] = f.chemin;
    j["taille"] = f.taille;
    j["depasse_seuil"] = f.depasse_seuil;
    return j;
}

Json to_json(const LogScanReport& r) {
    Json j;
    Json files = Json::array();
    for (const auto& f : r.fichiers) files.push_back(to_json(f));
    j["fichiers"] = std::move(files);
    j["taille_totale"] = r.taille_totale;
    j["nb_au_dessus_seuil"] = r.nb_au_dessus_seuil;
    j["taille_recuperable"] = r.taille_recuperable;
    return j;
}

Json to_json(const LogCleanupReport& r) {
    Json j;
    j["fichiers_supprimes"] = r.fichiers_supprimes;
    j["espace_libere"] = r.espace_libere;
    j["erreurs"] = r.erreurs;
    return j;
}

bool is_log_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return ext.size() == 3 && (ext[0] | 0x20) == 'l' && (ext[1] | 0x20) == 'o' && (ext[2] | 0x20) == 'g';
}

void walk_log_dir(const std::filesystem::path& dir, LogScanReport& report) { Walk(report).run(dir); }

void sort_by_size(std::vector<LogFileInfo>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const LogFileInfo& a, const LogFileInfo& b) { return a.taille > b.taille; });
}

Result<LogScanReport> scan_logs(const platform::Installation& inst) {
    if (!platform::is_server_machine(inst)) return failf("Dossier serveur introuvable : {}", inst.root.string());
    LogScanReport report;
    walk_log_dir(inst.root, report);
    sort_by_size(report.fichiers);
    return report;
}

Result<LogCleanupReport> clean_logs(const platform::Installation& inst) {
    auto scan = scan_logs(inst);
    if (!scan) return fail(scan.error());
    return delete_large_files(*scan);
}

LogCleanupReport delete_large_files(const LogScanReport& scan) {
    LogCleanupReport report;
    for (const auto& f : scan.fichiers) {
        if (!f.depasse_seuil) continue;
        // In the folder the scan opened: one renamed or replaced by a link since leads nowhere else.
        int err = f.folder_error;
        if (!f.folder) {
            if (err == 0) err = EBADF;
        } else if (::unlinkat(f.folder->get(), f.name.c_str(), 0) != 0) {
            err = errno;
        }
        if (err == 0) {
            report.fichiers_supprimes.push_back(f.chemin);
            report.espace_libere += f.taille;
        } else {
            report.erreurs.push_back(fmt::format("{} : {}", f.chemin, file::errno_text(err)));
        }
    }
    return report;
}

}  // namespace orvalis::logs
