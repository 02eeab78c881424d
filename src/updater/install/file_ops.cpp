#include "updater/install/file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <system_error>

#include "platform/user_folders.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string version_component(std::string_view version) {
    std::string out(version);
    for (char& c : out)
        if (c == '\\' || c == '/' || c == ':') c = '_';
    return out;
}

namespace {

// `dir` as a real folder of this user, opened without following a link (a link, like a file, is
// "not a directory").
Result<file::UniqueFd> open_own_folder(const fs::path& dir) {
    file::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(file::errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(file::errno_text(errno));
    if (st.st_uid != ::geteuid()) return failf("{} appartient à un autre utilisateur", display(dir));
    return fd;
}

}  // namespace

Result<fs::path> create_update_backup_folder(const fs::path& temp, std::string_view version) {
    if (auto t = platform::private_temp_dir(temp); !t) return failf("Création dossier backup : {}", t.error());
    const auto stamp = timefmt::format_local(timefmt::Clock::now(), UPDATE_BACKUP_TIME_FORMAT);
    const std::string name = fmt::format("orvalis-backup-v{}-{}", version_component(version), stamp);
    for (int n = 1;; ++n) {
        auto dir = temp / (n == 1 ? name : fmt::format("{}-{}", name, n));
        if (::mkdir(dir.c_str(), S_IRWXU) == 0) {
            if (auto own = open_own_folder(dir); !own) return failf("Création dossier backup : {}", own.error());
            return dir;
        }
        if (errno != EEXIST || n == 1000) return failf("Création dossier backup : {}", file::errno_text(errno));
    }
}

Result<file::UniqueFd> create_work_folder(const fs::path& temp, const fs::path& work) {
    if (auto t = platform::private_temp_dir(temp); !t) return fail(t.error());
    if (::mkdir(work.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail(file::errno_text(errno));
    return open_own_folder(work);
}

fs::path make_work_folder_path(const fs::path& temp, std::string_view version) {
    return temp / fmt::format("orvalis-update-v{}", version_component(version));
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
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return fail(file::errno_text(errno));
        if (S_ISLNK(st.st_mode)) return failf("{} est un lien, pas un dossier privé", display(at));
        if (!S_ISDIR(st.st_mode)) return fail(file::errno_text(ENOTDIR));
        if (st.st_uid != ::geteuid()) return failf("{} appartient à un autre utilisateur", display(at));
    }
    return {};
}

namespace {

// copy_tree; with `private_from`, the folders it makes are private ones (make_private_dirs).
Result<void> copy_tree_into(const fs::path& src, const fs::path& dst, const fs::path* private_from) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(src, ec))) {
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) return failf("Copie {} → {} : {}", display(src), display(dst), ec.message());
        return {};
    }
    if (private_from) {
        if (auto r = make_private_dirs(dst, *private_from); !r)
            return failf("Création {} : {}", display(dst), r.error());
    } else {
        fs::create_directories(dst, ec);
        if (ec) return failf("Création {} : {}", display(dst), ec.message());
    }
    fs::directory_iterator it(src, ec);
    if (ec) return failf("Lecture {} : {}", display(src), ec.message());
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        if (auto r = copy_tree_into(entry, dst / entry.filename(), private_from); !r) return r;
        it.increment(ec);
        if (ec) return failf("Entrée du dossier : {}", ec.message());
    }
    return {};
}

}  // namespace

Result<void> copy_tree(const fs::path& src, const fs::path& dst) { return copy_tree_into(src, dst, nullptr); }

namespace {

// Whether the path can be examined (links followed): a missing path or a refused access cannot.
bool examinable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

Result<void> make_parent(const fs::path& p) {
    std::error_code ec;
    const auto parent = p.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return failf("Création {} : {}", display(parent), ec.message());
    return {};
}

}  // namespace

Result<void> preserve_paths(const fs::path& htdocs, const fs::path& preservation) {
    if (auto r = make_private_dirs(preservation, preservation); !r)
        return failf("Création dossier de préservation : {}", r.error());
    for (const auto rel : PRESERVED_PATHS) {
        const auto src = htdocs / rel;
        if (!examinable(src)) continue;
        const auto dst = preservation / rel;
        const auto parent = dst.parent_path();
        if (auto r = make_private_dirs(parent, preservation); !r)
            return failf("Création {} : {}", display(parent), r.error());
        if (auto r = copy_tree_into(src, dst, &preservation); !r) return r;
    }
    return {};
}

Result<void> restore_preserved_paths(const fs::path& htdocs, const fs::path& preservation) {
    for (const auto rel : PRESERVED_PATHS) {
        const auto src = preservation / rel;
        if (!examinable(src)) continue;
        const auto dst = htdocs / rel;
        // What the package put there goes; a failed deletion shows up in the copy that follows.
        std::error_code ec;
        const auto st = fs::status(dst, ec);
        if (fs::is_directory(st))
            fs::remove_all(dst, ec);  // a link to a folder: the link goes, not its target
        else if (fs::is_regular_file(st) || fs::is_symlink(fs::symlink_status(dst, ec)))
            fs::remove(dst, ec);  // a dangling link too, or the copy could not take its place
        if (auto r = make_parent(dst); !r) return r;
        if (auto r = copy_tree(src, dst); !r) return r;
    }
    return {};
}

Result<file::UniqueFd> open_package(const fs::path& p) {
    file::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failf("Ouverture pour SHA : {}", file::errno_text(errno));
    return fd;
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

Result<std::string> hash_file_sha256(const fs::path& p) {
    auto fd = open_package(p);
    if (!fd) return fail(fd.error());
    return hash_fd_sha256(fd->get());
}

namespace {

std::string hidden_name_for(std::string_view name) {
    std::random_device rd;
    return fmt::format(".{}.{}-{:08x}", name, ::getpid(), rd());
}

}  // namespace

RunFile::RunFile(file::UniqueFd dir, file::UniqueFd file, std::string name, std::string hidden_name)
    : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), hidden_name_(std::move(hidden_name)) {}

Result<RunFile> RunFile::create(int dir_fd, std::string name, bool anonymous) {
    file::UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return fail(file::errno_text(errno));
    if (anonymous) {
        file::UniqueFd f(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (f) return RunFile(std::move(dir), std::move(f), std::move(name), {});
        if (errno != EOPNOTSUPP && errno != EISDIR) return fail(file::errno_text(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string hidden = hidden_name_for(name);
        file::UniqueFd f(
            ::openat(dir.get(), hidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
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

Result<file::UniqueFd> lock_installations(const fs::path& config_dir) {
    const fs::path path = config_dir / INSTALL_LOCK_FILE_NAME;
    file::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) {
        if (errno == ENOENT) return file::UniqueFd();
        return failf("Verrou d'installation : {}", file::errno_text(errno));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(INSTALL_BUSY_TEXT);
        return failf("Verrou d'installation : {}", file::errno_text(errno));
    }
    return fd;
}

}  // namespace orvalis::install
