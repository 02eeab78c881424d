#include "updater/install/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include <zip.h>

#include "updater/install/file_ops.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/handle.hpp"

namespace orvalis::install {

namespace fs = std::filesystem;

namespace {

constexpr size_t COPY_PIECE = 8192;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The reader's failures in the forms the installer reports: libzip's code, and the system's error
// when the code comes from one.
std::string reader_text(int code, int sys) {
    switch (code) {
        case ZIP_ER_MULTIDISK: return "unsupported Zip archive: Multi-disk ZIP files are not supported";
        case ZIP_ER_COMPNOTSUPP: return "unsupported Zip archive: Compression method not supported";
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD: return "unsupported Zip archive: Password required to decrypt file";
        case ZIP_ER_CRC: return "Invalid checksum";
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA: return "corrupt deflate stream";
        case ZIP_ER_MEMORY: return fmt::format("i/o error: {}", file::errno_text(ENOMEM));
        default: break;
    }
    if (sys != 0) return fmt::format("i/o error: {}", file::errno_text(sys));
    zip_error_t copy;
    zip_error_init_with_code(&copy, code);
    std::string desc = zip_error_strerror(&copy);
    zip_error_fini(&copy);
    return fmt::format("invalid Zip archive: {}", desc);
}

std::string reader_text(const zip_error_t* e) {
    const int sys = zip_error_system_type(e) == ZIP_ET_SYS ? zip_error_code_system(e) : 0;
    return reader_text(zip_error_code_zip(e), sys);
}

// A reader's error record, kept for the calls that fill it in.
struct ReaderError {
    zip_error_t e;
    ReaderError() { zip_error_init(&e); }
    ~ReaderError() { zip_error_fini(&e); }
    ReaderError(const ReaderError&) = delete;
    ReaderError& operator=(const ReaderError&) = delete;
};

using Archive = Handle<zip_t*, zip_discard>;
using Entry = Handle<zip_file_t*, zip_fclose>;
using Source = Handle<zip_source_t*, zip_source_free>;
using Stream = Handle<FILE*, ::fclose>;

Result<Entry> open_entry(zip_t* za, zip_uint64_t i) {
    // Only stored and DEFLATE entries are read, whatever else this reader was built with.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
        return fail(reader_text(ZIP_ER_COMPNOTSUPP, 0));
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (!f) return fail(reader_text(zip_get_error(za)));
    return Entry(f);
}

std::string entry_name(zip_t* za, zip_uint64_t i) {
    const char* n = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    return n ? std::string(n) : std::string();
}

std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_sep(name[i])) {
            if (i > start) out.emplace_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool within(const fs::path& base, const fs::path& p) {
    auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

// Where writing is allowed: the real folders of the root and of the application folder, so that
// a link out of the tree is never followed.
struct Bounds {
    std::vector<fs::path> roots;
    bool allows(const fs::path& real) const {
        return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return within(r, real); });
    }
};

enum class Walk { Ok, Outside, Failed };

// Walks (and creates) the folders of `dirs` below `real_root`, never leaving the bounds. On
// success `cur` is the real folder reached.
Walk walk_folders(const Bounds& bounds, const fs::path& real_root, const std::vector<std::string>& dirs, fs::path& cur,
                  std::string& error) {
    cur = real_root;
    for (const auto& comp : dirs) {
        fs::path next = cur / comp;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                error = file::errno_text(errno);
                return Walk::Failed;
            }
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) {
                error = file::errno_text(errno);
                return Walk::Failed;
            }
            cur = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fs::path real = fs::canonical(next, ec);
            if (ec) {
                error = ec.message();
                return Walk::Failed;
            }
            if (!bounds.allows(real)) return Walk::Outside;
            if (!fs::is_directory(real, ec)) {
                error = file::errno_text(ENOTDIR);
                return Walk::Failed;
            }
            cur = std::move(real);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = file::errno_text(ENOTDIR);
            return Walk::Failed;
        }
        cur = std::move(next);
    }
    return Walk::Ok;
}

Result<void> copy_entry(zip_file_t* zf, int fd, const std::string& dest) {
    char buf[COPY_PIECE];
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
        if (n < 0) return failf("Copie {} : {}", dest, reader_text(zip_file_get_error(zf)));
        if (n == 0) return {};
        if (auto w = file::write_all(fd, std::string_view(buf, static_cast<size_t>(n))); !w)
            return failf("Copie {} : {}", dest, w.error());
    }
}

// The archive read through a descriptor of its own, from the start: the caller's stays open and
// usable.
Result<Archive> open_archive(int package_fd) {
    file::UniqueFd fd(::fcntl(package_fd, F_DUPFD_CLOEXEC, 0));
    if (!fd) return failf("Ouverture zip : {}", file::errno_text(errno));
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return failf("Ouverture zip : {}", file::errno_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) {
        // The reader takes an empty file for a new, empty archive; it is no archive at all.
        return fail("Lecture archive : invalid Zip archive: Not a zip archive");
    }
    Stream fp(::fdopen(fd.get(), "rb"));
    if (!fp) return failf("Ouverture zip : {}", file::errno_text(errno));
    (void)fd.release();  // the stream closes it now
    ReaderError err;
    Source src(zip_source_filep_create(fp.get(), 0, -1, &err.e));
    if (!src) return failf("Lecture archive : {}", reader_text(&err.e));
    (void)fp.release();  // the source closes it now
    Archive za(zip_open_from_source(src.get(), ZIP_RDONLY, &err.e));
    if (!za) return failf("Lecture archive : {}", reader_text(&err.e));
    (void)src.release();  // the archive frees it now
    return za;
}

// Where the package goes, and the folders that links inside it may lead to.
struct Destination {
    fs::path real_root;
    Bounds bounds;
    std::string root_text;  // the root as the errors show it
};

// The installation root when every entry lies under "htdocs/", else the application folder; made
// if missing. The entries looked at are opened, so that one of them that the reader cannot read
// stops the extraction before anything is written.
Result<Destination> choose_root(zip_t* za, zip_uint64_t n, const platform::Installation& inst) {
    fs::path root = inst.root;
    for (zip_uint64_t i = 0; i < n; ++i) {
        auto e = open_entry(za, i);
        if (!e) return failf("Entrée zip : {}", e.error());
        if (!is_htdocs_entry(entry_name(za, i))) {
            root = inst.htdocs;
            break;
        }
    }

    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return failf("Création {} : {}", display(root), ec.message());
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return failf("Création {} : {}", display(root), ec.message());
    Bounds bounds{{real_root}};
    if (root == inst.root) {
        if (auto real_htdocs = fs::canonical(inst.htdocs, ec); !ec) bounds.roots.push_back(real_htdocs);
    }
    return Destination{std::move(real_root), std::move(bounds), display(root)};
}

// Writes entry `i` below the destination: a folder is made, a file replaced. A name that could
// leave the root, or a path through a link out of the bounds, is passed over.
Result<void> write_entry(zip_t* za, zip_uint64_t i, const Destination& to) {
    auto e = open_entry(za, i);
    if (!e) return failf("Entrée zip #{} : {}", i, e.error());
    const std::string name = entry_name(za, i);
    if (name.empty() || is_unsafe_entry_name(name)) return {};

    auto parts = components(name);
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    const std::string dest = to.root_text + "/" + shown;

    if (is_sep(name.back())) {
        fs::path real;
        std::string why;
        const auto w = walk_folders(to.bounds, to.real_root, parts, real, why);
        if (w == Walk::Failed) return failf("mkdir {} : {}", dest, why);
        return {};
    }

    const std::string file_name = parts.back();
    parts.pop_back();
    const std::string parent_text = shown.rfind('/') == std::string::npos
                                        ? to.root_text
                                        : to.root_text + "/" + shown.substr(0, shown.rfind('/'));
    fs::path real_parent;
    std::string why;
    const auto w = walk_folders(to.bounds, to.real_root, parts, real_parent, why);
    if (w == Walk::Outside) return {};
    if (w == Walk::Failed) return failf("mkdir {} : {}", parent_text, why);

    const fs::path target = real_parent / file_name;
    struct stat lst;
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(target, ec);
        if (ec || !to.bounds.allows(real)) return {};
    }
    file::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return failf("Écriture {} : {}", dest, file::errno_text(errno));
    auto copied = copy_entry(e->get(), out.get(), dest);
    // The file has just been written: a failed close may have lost its end.
    if (::close(out.release()) != 0 && copied) return failf("Copie {} : {}", dest, file::errno_text(errno));
    return copied;
}

}  // namespace

bool is_htdocs_entry(std::string_view name) {
    return name.size() >= 7 && (name.substr(0, 7) == "htdocs/" || name.substr(0, 7) == "htdocs\\");
}

bool is_unsafe_entry_name(std::string_view name) {
    if (name.find("..") != std::string_view::npos) return true;
    if (!name.empty() && is_sep(name[0])) return true;  // rooted, UNC and absolute alike
    if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':') return true;
    return false;
}

Result<void> extract_package(const fs::path& package, const platform::Installation& inst) {
    file::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failf("Ouverture zip : {}", file::errno_text(errno));
    return extract_package_fd(fd.get(), inst);
}

Result<void> extract_package_fd(int package_fd, const platform::Installation& inst) {
    auto za = open_archive(package_fd);
    if (!za) return fail(za.error());
    const zip_int64_t count = zip_get_num_entries(za->get(), 0);
    const auto n = static_cast<zip_uint64_t>(count < 0 ? 0 : count);

    auto to = choose_root(za->get(), n, inst);
    if (!to) return fail(to.error());
    for (zip_uint64_t i = 0; i < n; ++i) {
        if (auto written = write_entry(za->get(), i, *to); !written) return written;
    }
    return {};
}

}  // namespace orvalis::install
