#include "updater/install/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// A private folder inside the private temporary folder: made 0700, or an existing real folder.
Result<void> make_private_folder(const fs::path& temp, const fs::path& dir) {
    if (auto t = platform::private_temp_dir(temp); !t) return fail(t.error());
    if (::mkdir(dir.c_str(), S_IRWXU) == 0) return {};
    if (errno != EEXIST) return fail(file::errno_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(file::errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(file::errno_text(ENOTDIR));
    return {};
}

}  // namespace

Result<fs::path> create_update_backup_folder(const fs::path& temp, std::string_view version) {
    const auto stamp = timefmt::format_local(timefmt::Clock::now(), UPDATE_BACKUP_TIME_FORMAT);
    auto dir = temp / fmt::format("orvalis-backup-v{}-{}", version_component(version), stamp);
    if (auto r = make_private_folder(temp, dir); !r) return failf("Création dossier backup : {}", r.error());
    return dir;
}

Result<void> create_work_folder(const fs::path& temp, const fs::path& work) { return make_private_folder(temp, work); }

fs::path make_work_folder_path(const fs::path& temp, std::string_view version) {
    return temp / fmt::format("orvalis-update-v{}", version_component(version));
}

Result<void> copy_tree(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(src, ec))) {
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) return failf("Copie {} → {} : {}", display(src), display(dst), ec.message());
        return {};
    }
    fs::create_directories(dst, ec);
    if (ec) return failf("Création {} : {}", display(dst), ec.message());
    fs::directory_iterator it(src, ec);
    if (ec) return failf("Lecture {} : {}", display(src), ec.message());
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        if (auto r = copy_tree(entry, dst / entry.filename()); !r) return r;
        it.increment(ec);
        if (ec) return failf("Entrée du dossier : {}", ec.message());
    }
    return {};
}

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
    std::error_code ec;
    fs::create_directories(preservation, ec);
    if (ec) return failf("Création dossier de préservation : {}", ec.message());
    for (const auto rel : PRESERVED_PATHS) {
        const auto src = htdocs / rel;
        if (!examinable(src)) continue;
        const auto dst = preservation / rel;
        if (auto r = make_parent(dst); !r) return r;
        if (auto r = copy_tree(src, dst); !r) return r;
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
            fs::remove(dst, ec);      // a dangling link too, or the copy could not take its place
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
        EVP_DigestUpdate(ctx.get(), buf, *n);
        off += *n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return text::hex_lower(md, len);
}

Result<std::string> hash_file_sha256(const fs::path& p) {
    auto fd = open_package(p);
    if (!fd) return fail(fd.error());
    return hash_fd_sha256(fd->get());
}

}  // namespace orvalis::install
