#include "legacy/logs/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

struct Frame {
    file::UniqueFd fd;  // owned descriptor, or none
    int anchor = -1;    // the descriptor `rel` is relative to
    std::string rel;    // this folder relative to `anchor`; empty when anchor is its own
    std::string path;   // the folder's full path
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> entries;
    size_t next = 0;

    std::string at(const std::string& name) const { return rel.empty() ? name : rel + "/" + name; }
};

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
        enter(AT_FDCWD, root, root);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next == top.entries.size()) {
                leave();
                continue;
            }
            const Entry e = std::move(top.entries[top.next++]);
            visit(top, e);
        }
    }

private:
    void visit(const Frame& parent, const Entry& e) {
        const std::string rel = parent.at(e.name);
        const std::string path = parent.path + "/" + e.name;
        bool is_dir = e.type == DT_DIR;
        bool is_file = e.type == DT_REG;
        if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
            struct stat st;  // a link counts as what it points to
            if (::fstatat(parent.anchor, rel.c_str(), &st, 0) != 0) return;
            is_dir = S_ISDIR(st.st_mode);
            is_file = S_ISREG(st.st_mode);
        }
        if (is_dir) {
            enter(parent.anchor, rel, path);
        } else if (is_file && is_log_name(e.name)) {
            struct stat st;  // the size of the entry itself, as the listing gives it
            if (::fstatat(parent.anchor, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            record(path, static_cast<std::uint64_t>(st.st_size));
        }
    }

    // Opens a folder (following links) unless it is already on the current path.
    void enter(int anchor, const std::string& rel, const std::string& path) {
        file::UniqueFd fd(::openat(anchor, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || on_path_.contains({st.st_dev, st.st_ino})) return;
        Frame f;
        f.path = path;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        if (!list_entries(fd.get(), f.entries)) return;
        if (stack_.size() < OPEN_FOLDERS || rel.size() > LONG_RELATIVE_PATH) {
            f.anchor = fd.get();
            f.fd = std::move(fd);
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

    void record(const std::string& path, std::uint64_t size) {
        const bool large = size > LOG_SIZE_THRESHOLD;
        report_.taille_totale += size;
        if (large) {
            report_.taille_recuperable += size;
            ++report_.nb_au_dessus_seuil;
        }
        report_.fichiers.push_back({text::lossy_utf8(path), size, large, path});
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
    LogCleanupReport report;
    for (const auto& f : scan->fichiers) {
        if (!f.depasse_seuil) continue;
        if (::unlink(f.path.c_str()) == 0) {
            report.fichiers_supprimes.push_back(f.chemin);
            report.espace_libere += f.taille;
        } else {
            report.erreurs.push_back(fmt::format("{} : {}", f.chemin, file::errno_text(errno)));
        }
    }
    return report;
}

}  // namespace orvalis::logs
