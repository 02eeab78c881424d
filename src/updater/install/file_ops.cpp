#include "updater/install/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "platform/user_folders.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/handle.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string link_not_folder_text(std::string_view shown, bool leads_nowhere) {
    if (leads_nowhere)
        return fmt::format("{} est un lien qui ne mène nulle part, pas un dossier", text::lossy_utf8(shown));
    return fmt::format("{} est un lien vers un fichier, pas vers un dossier", text::lossy_utf8(shown));
}

std::string version_component(std::string_view version, size_t max_bytes) {
    std::string out(version);
    for (char& c : out)
        if (c == '\\' || c == '/' || c == ':') c = '_';
    constexpr size_t MARK = 17;  // "~" and 16 hexadecimal digits
    if (out.size() <= max_bytes || max_bytes <= MARK) return out;
    size_t keep = 0;
    for (size_t n = 0; keep < out.size(); keep += n) {
        n = std::max<size_t>(1, text::utf8_length(out, keep));
        if (keep + n > max_bytes - MARK) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(version.data(), version.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
    return out.substr(0, keep) + "~" + text::hex_lower(md, std::min(len, 8u));
}

namespace {

std::string link_text(const fs::path& p) { return fmt::format("{} est un lien, pas un dossier privé", display(p)); }
std::string other_owner_text(const fs::path& p) {
    return fmt::format("{} appartient à un autre utilisateur", display(p));
}

// Whether others than the owner have any right on a folder.
bool open_to_others(mode_t mode) { return (mode & (S_IRWXG | S_IRWXO)) != 0; }

using Dir = Handle<DIR*, ::closedir>;

// The names in an open folder, "." and ".." left out, read through a descriptor of its own. On
// failure `why` is the system's error.
std::optional<std::vector<std::string>> list_names(int dir_fd, int& why) {
    file::UniqueFd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) {
        why = errno;
        return std::nullopt;
    }
    const Dir d(::fdopendir(copy.get()));
    if (!d) {
        why = errno;
        return std::nullopt;
    }
    (void)copy.release();  // the listing closes it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) break;
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) {
        why = errno;
        return std::nullopt;
    }
    return names;
}

// The entry `name` of the folder `at` (AT_FDCWD: `name` is a path), shown as `dir`, as a real
// folder of this user's alone, opened without following a link: a link or another account's
// folder is refused, a folder of ours that others could use is set to 0700.
Result<file::UniqueFd> open_own_folder(int at, const char* name, const fs::path& dir) {
    struct stat st {};
    const file::UniqueFd named = file::look_at(at, name, st);
    if (!named) return fail(file::errno_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(link_text(dir));
    if (!S_ISDIR(st.st_mode)) return fail(file::errno_text(ENOTDIR));
    if (st.st_uid != ::geteuid()) return fail(other_owner_text(dir));
    // Opened again from the very folder checked, whatever the name holds now.
    file::UniqueFd fd(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(file::errno_text(errno));
    if ((open_to_others(st.st_mode) || (st.st_mode & S_IRWXU) != S_IRWXU) && ::fchmod(fd.get(), S_IRWXU) != 0)
        return fail(file::errno_text(errno));
    return fd;
}

Result<file::UniqueFd> open_own_folder(const fs::path& dir) { return open_own_folder(AT_FDCWD, dir.c_str(), dir); }

}  // namespace

Result<fs::path> create_update_backup_folder(const platform::PrivateFolder& temp, std::string_view version) {
    const auto stamp = timefmt::format_local(timefmt::Clock::now(), UPDATE_BACKUP_TIME_FORMAT);
    // Room for the stamp and the longest suffix ("-1000") within one file name.
    constexpr std::string_view PREFIX = "orvalis-backup-v";
    const size_t room = NAME_MAX_BYTES - PREFIX.size() - 1 - stamp.size() - 5;
    const std::string name = fmt::format("{}{}-{}", PREFIX, version_component(version, room), stamp);
    for (int n = 1;; ++n) {
        const std::string taken = n == 1 ? name : fmt::format("{}-{}", name, n);
        auto dir = temp.path / taken;
        if (::mkdirat(temp.fd.get(), taken.c_str(), S_IRWXU) == 0) {
            if (auto own = open_own_folder(temp.fd.get(), taken.c_str(), dir); !own) return fail(own.error());
            return dir;
        }
        if (errno != EEXIST || n == 1000) return fail(file::errno_text(errno));
    }
}

namespace {

constexpr std::string_view WORK_FOLDER_PREFIX = "orvalis-update-v";

std::string work_folder_name(std::string_view version) {
    return fmt::format("{}{}", WORK_FOLDER_PREFIX,
                       version_component(version, NAME_MAX_BYTES - WORK_FOLDER_PREFIX.size()));
}

// The hidden files of killed runs, from the work folder of every version in the private
// temporary folder `temp_fd`: only from folders that are this user's, checked on their descriptor.
void sweep_work_folders(int temp_fd) {
    int why = 0;
    const auto names = list_names(temp_fd, why);
    if (!names) return;
    for (const auto& n : *names) {
        if (!n.starts_with(WORK_FOLDER_PREFIX)) continue;
        struct stat st {};
        const file::UniqueFd named = file::look_at(temp_fd, n.c_str(), st);
        if (!named || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const file::UniqueFd work(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (work) remove_dead_run_files(work.get());
    }
}

}  // namespace

fs::path make_work_folder_path(const fs::path& temp, std::string_view version) {
    return temp / work_folder_name(version);
}

Result<file::UniqueFd> create_work_folder(const platform::PrivateFolder& temp, std::string_view version) {
    const std::string name = work_folder_name(version);
    if (::mkdirat(temp.fd.get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail(file::errno_text(errno));
    auto fd = open_own_folder(temp.fd.get(), name.c_str(), temp.path / name);
    if (fd) sweep_work_folders(temp.fd.get());
    return fd;
}

Result<file::UniqueFd> keep_work_folder(const platform::PrivateFolder& temp, std::string_view version,
                                        file::UniqueFd held) {
    struct stat mine {
    }, there{};
    if (::fstat(held.get(), &mine) == 0 &&
        ::fstatat(temp.fd.get(), work_folder_name(version).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(there.st_mode) && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
        return held;
    return create_work_folder(temp, version);
}

Result<void> make_private_dirs(const fs::path& dir, const fs::path& checked_from) {
    const auto checked_depth = std::distance(checked_from.begin(), checked_from.end());
    fs::path at;
    std::ptrdiff_t depth = 0;
    for (const auto& part : dir) {
        ++depth;
        if (part.empty()) continue;  // a trailing "/"
        at /= part;
        if (::mkdir(at.c_str(), S_IRWXU) == 0) continue;
        if (errno != EEXIST) return fail(file::errno_text(errno));
        if (depth < checked_depth) continue;  // above the checked part: the folders the caller gave
        if (auto own = open_own_folder(at); !own) return fail(own.error());
    }
    return {};
}

namespace {

// What a copy does with the folders it makes and the links it meets.
struct CopyRule {
    bool private_folders;  // made 0700 (checked when they exist); else 0777 less the umask
    bool follow_links;     // a link of root's or this user's counts as what it leads to
};

class TreeCopy {
public:
    explicit TreeCopy(CopyRule rule) : rule_(rule) {}

    // Copies the entry `name` of the folder `src_dir` (shown as `src`) to the entry `dst_name` of
    // the folder `dst_dir` (shown as `dst`).
    Result<void> entry(int src_dir, const std::string& name, const fs::path& src, int dst_dir,
                       const std::string& dst_name, const fs::path& dst) {
        struct stat st {};
        if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // What cannot be examined is no file: taken for a folder, whose listing then fails.
            const int why = errno;
            if (auto made = make_folder(dst_dir, dst_name, dst); !made) return fail(made.error());
            return failf("Lecture {} : {}", display(src), file::errno_text(why));
        }
        file::UniqueFd opened;
        if (S_ISLNK(st.st_mode)) {
            if (!rule_.follow_links || !file::trusted_owner(st.st_uid))
                return copy_link(src_dir, name, src, dst_dir, dst_name, dst);
            // What the link leads to, reached one name at a time: every further link on the way
            // must be root's or this user's too, and so must what it leads to. Otherwise, where
            // it leads nowhere, or back into the folders being copied, it is kept as the link it is.
            auto placed = file::place_from(src_dir, display(src.parent_path()), name, file::LinkTargets::Trusted);
            struct stat target {};
            if (!placed || !placed->file || ::fstat(placed->file.get(), &target) != 0 ||
                (S_ISDIR(target.st_mode) && on_path_.contains({target.st_dev, target.st_ino})))
                return copy_link(src_dir, name, src, dst_dir, dst_name, dst);
            opened = std::move(placed->file);
            st = target;
        } else {
            // Looked at again: should it have been swapped since, what is copied is what is opened.
            opened = file::look_at(src_dir, name.c_str(), st);
            if (!opened) return failf("Lecture {} : {}", display(src), file::errno_text(errno));
        }
        if (S_ISREG(st.st_mode)) return copy_file(opened.get(), st, src, dst_dir, dst_name, dst);
        if (!S_ISDIR(st.st_mode))
            return failf("Copie {} → {} : {}", display(src), display(dst), file::NOT_REGULAR_FILE_TEXT);
        return copy_folder(opened.get(), st, src, dst_dir, dst_name, dst);
    }

    // The top of a copy into a folder that exists: its entries.
    Result<void> folder_entries(int src_fd, const struct stat& st, const fs::path& src, int dst_fd,
                                const fs::path& dst) {
        int why = 0;
        const auto names = list_names(src_fd, why);
        if (!names) return failf("Lecture {} : {}", display(src), file::errno_text(why));
        on_path_.insert({st.st_dev, st.st_ino});
        for (const auto& n : *names) {
            if (auto r = entry(src_fd, n, src / n, dst_fd, n, dst / n); !r) return r;
        }
        on_path_.erase({st.st_dev, st.st_ino});
        return {};
    }

private:
    Result<void> copy_link(int src_dir, const std::string& name, const fs::path& src, int dst_dir,
                           const std::string& dst_name, const fs::path& dst) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
        if (n < 0) return failf("Lecture {} : {}", display(src), file::errno_text(errno));
        if (static_cast<size_t>(n) == target.size())
            return failf("Lecture {} : {}", display(src), file::errno_text(ENAMETOOLONG));
        target.resize(static_cast<size_t>(n));
        // A file or link of the same name is replaced, as a copied file would be.
        struct stat st {};
        if (::fstatat(dst_dir, dst_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            (void)::unlinkat(dst_dir, dst_name.c_str(), 0);  // a failure shows in the link's creation
        if (::symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0)
            return failf("Copie {} → {} : {}", display(src), display(dst), file::errno_text(errno));
        return {};
    }

    Result<void> copy_file(int src_path_fd, const struct stat& st, const fs::path& src, int dst_dir,
                           const std::string& dst_name, const fs::path& dst) {
        const auto failed = [&](const std::string& why) {
            return failf("Copie {} → {} : {}", display(src), display(dst), why);
        };
        const file::UniqueFd in(
            ::open(fmt::format("/proc/self/fd/{}", src_path_fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!in) return failed(file::errno_text(errno));
        file::UniqueFd out(::openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                    S_IRUSR | S_IWUSR));
        if (!out) return failed(file::errno_text(errno));
        if (auto r = copy_bytes(in.get(), out.get()); !r) return failed(r.error());
        // The file's own mode, without set-id bits: a copy made by root must not hand anyone a
        // program that runs as root.
        if (::fchmod(out.get(), st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0)
            return failed(file::errno_text(errno));
        // The file was just written: its close may be the first to report a write that failed.
        if (::close(out.release()) != 0) return failed(file::errno_text(errno));
        return {};
    }

    // All of `in` to `out`, in the kernel where it can. The error is the system's description.
    static Result<void> copy_bytes(int in, int out) {
        bool kernel = true;
        char buf[65536];
        for (;;) {
            if (kernel) {
                const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
                if (n > 0) continue;
                if (n == 0) return {};
                if (errno == EINTR) continue;
                if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                    return fail(file::errno_text(errno));
                kernel = false;  // this pair of file systems: byte by byte from now on
            }
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(file::errno_text(errno));
            if (n == 0) return {};
            if (auto w = file::write_all(out, std::string_view(buf, static_cast<size_t>(n))); !w) return w;
        }
    }

    // The destination folder `dst_name` of `dst_dir`, made or checked by the rule, opened.
    Result<file::UniqueFd> make_folder(int dst_dir, const std::string& dst_name, const fs::path& dst) {
        const mode_t mode = rule_.private_folders ? S_IRWXU : (S_IRWXU | S_IRWXG | S_IRWXO);
        if (::mkdirat(dst_dir, dst_name.c_str(), mode) != 0 && errno != EEXIST)
            return failf("Création {} : {}", display(dst), file::errno_text(errno));
        struct stat st {};
        const file::UniqueFd named = file::look_at(dst_dir, dst_name.c_str(), st);
        if (!named) return failf("Création {} : {}", display(dst), file::errno_text(errno));
        if (S_ISLNK(st.st_mode)) {
            if (rule_.private_folders) return failf("Création {} : {}", display(dst), link_text(dst));
            return failf("Création {} : {}", display(dst), file::errno_text(ENOTDIR));
        }
        if (!S_ISDIR(st.st_mode)) return failf("Création {} : {}", display(dst), file::errno_text(ENOTDIR));
        if (rule_.private_folders && st.st_uid != ::geteuid())
            return failf("Création {} : {}", display(dst), other_owner_text(dst));
        file::UniqueFd fd(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return failf("Création {} : {}", display(dst), file::errno_text(errno));
        if (rule_.private_folders && open_to_others(st.st_mode) && ::fchmod(fd.get(), S_IRWXU) != 0)
            return failf("Création {} : {}", display(dst), file::errno_text(errno));
        return fd;
    }

    Result<void> copy_folder(int src_path_fd, const struct stat& st, const fs::path& src, int dst_dir,
                             const std::string& dst_name, const fs::path& dst) {
        auto out = make_folder(dst_dir, dst_name, dst);
        if (!out) return fail(out.error());
        const file::UniqueFd in(::openat(src_path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!in) return failf("Lecture {} : {}", display(src), file::errno_text(errno));
        return folder_entries(in.get(), st, src, out->get(), dst);
    }

    CopyRule rule_;
    std::set<std::pair<dev_t, ino_t>> on_path_;  // the source folders being copied, outermost first
};

// The folder that holds `p`, opened, and `p`'s name in it.
struct Place {
    file::UniqueFd dir;
    std::string name;
};

Result<Place> parent_of(const fs::path& p) {
    file::UniqueFd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(file::errno_text(errno));
    return Place{std::move(dir), p.filename().string()};
}

}  // namespace

Result<void> copy_tree(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(src, ec))) {
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) return failf("Copie {} → {} : {}", display(src), display(dst), ec.message());
        return {};
    }
    fs::create_directories(dst, ec);
    if (ec) return failf("Création {} : {}", display(dst), ec.message());
    const file::UniqueFd out(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return failf("Création {} : {}", display(dst), file::errno_text(errno));
    const file::UniqueFd in(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return failf("Lecture {} : {}", display(src), file::errno_text(errno));
    TreeCopy copy({.private_folders = false, .follow_links = true});
    return copy.folder_entries(in.get(), st, src, out.get(), dst);
}

Result<file::UniqueFd> open_trusted_folder(const fs::path& dir, bool create) {
    std::error_code ec;
    const fs::path abs = fs::absolute(dir, ec);
    if (ec) return fail(ec.message());
    file::UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return fail(file::errno_text(errno));
    std::string shown = "/";
    for (const auto& part : abs.relative_path()) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        const std::string here = shown == "/" ? "/" + name : fmt::format("{}/{}", shown, name);
        struct stat own {};
        const bool link = ::fstatat(cur.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        auto placed = file::place_from(cur.get(), shown, name, file::LinkTargets::Trusted);
        if (placed && !placed->file && create) {
            if (::mkdirat(placed->folder.get(), placed->name.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0 &&
                errno != EEXIST)
                return fail(file::errno_text(errno));
            placed = file::place_from(cur.get(), shown, name, file::LinkTargets::Trusted);
        }
        if (!placed) return fail(placed.error());
        if (!placed->file) return fail(link ? link_not_folder_text(here, true) : file::errno_text(ENOENT));
        struct stat st {};
        if (::fstat(placed->file.get(), &st) != 0) return fail(file::errno_text(errno));
        if (!S_ISDIR(st.st_mode)) return fail(link ? link_not_folder_text(here, false) : file::errno_text(ENOTDIR));
        cur = std::move(placed->file);
        if (name == "..") {
            shown = fs::path(shown).parent_path().native();
        } else {
            shown = here;
        }
    }
    file::UniqueFd out(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out) return fail(file::errno_text(errno));
    return out;
}

Result<std::vector<std::string>> preserve_paths(const fs::path& htdocs, const fs::path& preservation) {
    if (auto r = make_private_dirs(preservation, preservation); !r)
        return failf("Création dossier de préservation : {}", r.error());
    std::vector<std::string> saved;
    TreeCopy copy({.private_folders = true, .follow_links = true});
    for (const auto rel : PRESERVED_PATHS) {
        const auto src = htdocs / rel;
        // A path that cannot be examined (missing, or access refused) is not saved, nor is a link
        // of ours that leads nowhere; another account's link, or one of ours whose way goes on
        // through another account's, is kept as the link it is.
        struct stat own {};
        if (::lstat(src.c_str(), &own) != 0) continue;
        if (S_ISLNK(own.st_mode) && file::trusted_owner(own.st_uid)) {
            auto led = file::place_through_trusted_links(src, file::LinkTargets::Trusted);
            if (led && !led->file) continue;
        }
        auto from = open_trusted_folder(src.parent_path(), false);
        if (!from) return failf("Lecture {} : {}", display(src.parent_path()), from.error());
        const auto dst = preservation / rel;
        const auto parent = dst.parent_path();
        if (auto r = make_private_dirs(parent, preservation); !r)
            return failf("Création {} : {}", display(parent), r.error());
        auto to = parent_of(dst);
        if (!to) return failf("Création {} : {}", display(parent), to.error());
        if (auto r = copy.entry(from->get(), src.filename().string(), src, to->dir.get(), to->name, dst); !r)
            return fail(r.error());
        saved.emplace_back(rel);
    }
    return saved;
}

Result<void> remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st {};
    const file::UniqueFd named = file::look_at(dir_fd, name.c_str(), st);
    if (!named) return errno == ENOENT ? Result<void>{} : fail(file::errno_text(errno));
    // Another account's entry is theirs to remove: it stays, and so does what holds it.
    if (!file::trusted_owner(st.st_uid)) return fail(other_owner_text(name));
    const auto still_named = [&] {
        struct stat now {};
        return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
               now.st_ino == st.st_ino;
    };
    if (!S_ISDIR(st.st_mode)) {
        // The name goes only while it still leads to the entry checked.
        if (!still_named()) return fail(file::errno_text(ENOENT));
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(file::errno_text(errno));
        return {};
    }
    // Emptied through the very folder checked, whatever the name holds now.
    const file::UniqueFd fd(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(file::errno_text(errno));
    int why = 0;
    auto names = list_names(fd.get(), why);
    if (!names) return fail(file::errno_text(why));
    // Everything of ours goes, whatever stays beside it.
    Result<void> outcome;
    for (const auto& n : *names) {
        if (auto r = remove_tree_at(fd.get(), n); !r && outcome) outcome = std::move(r);
    }
    if (!outcome) return outcome;
    if (!still_named()) return fail(file::errno_text(ENOENT));
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(file::errno_text(errno));
    return {};
}

namespace {

std::string random_hex() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

std::string sibling_name(std::string_view name) {
    return fmt::format("{}{}.{}", RESTORE_SIBLING_PREFIX, name, random_hex());
}

}  // namespace

void remove_leftovers(int dir_fd, std::string_view prefix) {
    int why = 0;
    const auto names = list_names(dir_fd, why);
    if (!names) return;
    for (const auto& n : *names) {
        struct stat st {};
        if (!n.starts_with(prefix) || ::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !file::trusted_owner(st.st_uid))
            continue;
        (void)remove_tree_at(dir_fd, n);  // what stays is tried again next time
    }
}

Result<void> rename_into_place(int dir_fd, const std::string& built, const std::string& name, bool try_exchange) {
    struct stat old {};
    if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(file::errno_text(errno));
        if (::renameat(dir_fd, built.c_str(), dir_fd, name.c_str()) != 0) return fail(file::errno_text(errno));
        return {};
    }
    if (try_exchange && ::renameat2(dir_fd, built.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) == 0) {
        (void)remove_tree_at(dir_fd, built);  // the replaced version; a leftover goes next time
        return {};
    }
    if (try_exchange && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(file::errno_text(errno));
    struct stat made {};
    if (::fstatat(dir_fd, built.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return fail(file::errno_text(errno));
    if (!S_ISDIR(old.st_mode) && !S_ISDIR(made.st_mode)) {
        // One rename replaces a file or a link whole.
        if (::renameat(dir_fd, built.c_str(), dir_fd, name.c_str()) != 0) return fail(file::errno_text(errno));
        return {};
    }
    const std::string aside = sibling_name(name);
    if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) return fail(file::errno_text(errno));
    if (::renameat(dir_fd, built.c_str(), dir_fd, name.c_str()) != 0) {
        const int why = errno;
        (void)::renameat(dir_fd, aside.c_str(), dir_fd, name.c_str());  // what was there, back
        return fail(file::errno_text(why));
    }
    (void)remove_tree_at(dir_fd, aside);
    return {};
}

Result<bool> restore_preserved_path(const fs::path& htdocs, const fs::path& preservation, std::string_view rel) {
    const auto src = preservation / rel;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return false;  // not saved: left as the package made it
    const auto dst = htdocs / rel;
    const auto parent = dst.parent_path();
    const std::string name = dst.filename().string();
    auto into = open_trusted_folder(parent, true);
    if (!into) return failf("Création {} : {}", display(parent), into.error());
    // What cut restorations left beside it.
    remove_leftovers(into->get(), fmt::format("{}{}.", RESTORE_SIBLING_PREFIX, name));
    auto from = parent_of(src);
    if (!from) return failf("Lecture {} : {}", display(src.parent_path()), from.error());
    const std::string built = sibling_name(name);
    TreeCopy copy({.private_folders = false, .follow_links = false});
    if (auto r = copy.entry(from->dir.get(), from->name, src, into->get(), built, parent / built); !r) {
        (void)remove_tree_at(into->get(), built);
        return fail(r.error());
    }
    if (auto r = rename_into_place(into->get(), built, name); !r) {
        (void)remove_tree_at(into->get(), built);
        return failf("Remplacement {} : {}", display(dst), r.error());
    }
    return true;
}

Result<std::string> hash_fd_sha256(int fd) {
    const openssl::DigestCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("Calcul SHA : SHA-256 indisponible");
    char buf[8192];
    for (std::uint64_t off = 0;;) {
        auto n = file::pread_full(fd, buf, sizeof buf, off);
        if (!n) return failf("Calcul SHA : {}", n.error());
        if (*n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf, *n) != 1) return fail("Calcul SHA : SHA-256 indisponible");
        off += *n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("Calcul SHA : SHA-256 indisponible");
    return text::hex_lower(md, len);
}

namespace {

constexpr std::array<std::string_view, 2> RUN_FILE_NAMES = {"package.zip", "migration.sql"};

std::string hidden_name_for(std::string_view name) {
    std::random_device rd;
    return fmt::format(".{}.{}-{:08x}", name, ::getpid(), rd());
}

// Whether `n` is a hidden name that hidden_name_for makes.
bool is_hidden_run_name(std::string_view n) {
    for (const auto name : RUN_FILE_NAMES) {
        if (n.size() < name.size() + 2 || n[0] != '.' || n.substr(1, name.size()) != name || n[name.size() + 1] != '.')
            continue;
        const std::string_view rest = n.substr(name.size() + 2);  // {pid}-{8 hex}
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != 8) continue;
        const auto digits = [](std::string_view s, bool hex) {
            for (const char c : s)
                if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
            return true;
        };
        if (digits(rest.substr(0, dash), false) && digits(rest.substr(dash + 1), true)) return true;
    }
    return false;
}

}  // namespace

void remove_dead_run_files(int dir_fd) {
    int why = 0;
    const auto names = list_names(dir_fd, why);
    if (!names) return;
    for (const auto& n : *names) {
        if (!is_hidden_run_name(n)) continue;
        const file::UniqueFd f(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A run that is alive holds its file's lock.
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat now {};
        if (::fstatat(dir_fd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            (void)::unlinkat(dir_fd, n.c_str(), 0);  // one that stays is tried again next time
    }
}

RunFile::RunFile(file::UniqueFd dir, file::UniqueFd file, std::string name, std::string hidden_name)
    : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), hidden_name_(std::move(hidden_name)) {}

Result<RunFile> RunFile::create(int dir_fd, std::string name, bool anonymous) {
    file::UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return fail(file::errno_text(errno));
    // Held for the run's life: its hidden name, if it gets one, is then known to be in use.
    const auto locked = [](const file::UniqueFd& f) { return ::flock(f.get(), LOCK_EX | LOCK_NB) == 0; };
    if (anonymous) {
        file::UniqueFd f(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (f && !locked(f)) return fail(file::errno_text(errno));
        if (f) return RunFile(std::move(dir), std::move(f), std::move(name), {});
        if (errno != EOPNOTSUPP && errno != EISDIR) return fail(file::errno_text(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string hidden = hidden_name_for(name);
        file::UniqueFd f(
            ::openat(dir.get(), hidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (f && !locked(f)) {
            const int why = errno;
            (void)::unlinkat(dir.get(), hidden.c_str(), 0);
            return fail(file::errno_text(why));
        }
        if (f) return RunFile(std::move(dir), std::move(f), std::move(name), std::move(hidden));
        if (errno != EEXIST) return fail(file::errno_text(errno));
    }
    return fail(file::errno_text(EEXIST));
}

RunFile::~RunFile() { take_name(); }

fs::path RunFile::reading_path() const { return fmt::format("/proc/self/fd/{}", file_.get()); }

void RunFile::take_name() noexcept {
    if (!file_ || !dir_) return;
    try {
        std::string hidden = hidden_name_;
        if (hidden.empty()) {
            // A name for the nameless file through its descriptor's entry in /proc (linking the
            // descriptor itself would need a privilege).
            const std::string from = reading_path();
            for (int attempt = 0;; ++attempt) {
                hidden = hidden_name_for(name_);
                if (::linkat(AT_FDCWD, from.c_str(), dir_.get(), hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
                if (errno != EEXIST || attempt == 100) return;
            }
        }
        // The run's record; when it cannot take the name, nothing of it is left behind.
        if (::renameat(dir_.get(), hidden.c_str(), dir_.get(), name_.c_str()) != 0)
            ::unlinkat(dir_.get(), hidden.c_str(), 0);
    } catch (...) {
    }
}

Result<RunFile> write_run_file(int dir_fd, std::string name, std::string_view bytes) {
    auto f = RunFile::create(dir_fd, std::move(name));
    if (!f) return fail(f.error());
    if (auto w = file::write_all(f->fd(), bytes); !w) return fail(w.error());
    return f;
}

}  // namespace orvalis::install
