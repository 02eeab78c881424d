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

// Where writing is allowed, by identity: the extraction root and, for a package of the
// installation root, the application folder (which may live elsewhere), with what lies below them.
struct Bounds {
    std::vector<std::pair<dev_t, ino_t>> folders;

    void add(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) folders.emplace_back(st.st_dev, st.st_ino);
    }
    // Whether the folder open at `fd` is one of them or lies below one: its real parents, up to /.
    bool contain(int fd) const {
        file::UniqueFd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        struct stat st {};
        if (!cur || ::fstat(cur.get(), &st) != 0) return false;
        for (;;) {
            if (std::find(folders.begin(), folders.end(), std::pair{st.st_dev, st.st_ino}) != folders.end())
                return true;
            file::UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat above {};
            if (!up || ::fstat(up.get(), &above) != 0) return false;
            if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;  // / is its own parent
            cur = std::move(up);
            st = above;
        }
    }
};

enum class Walk { Ok, Outside, Failed };

// Walks (and creates) the folders of `dirs` from the root's descriptor, each name opened from the
// folder above without following a link: what is checked is what is written into, whatever is
// renamed meanwhile. A link is followed only when root or the user owns it, and every further
// link on the way to its target too, and what it leads to (another account's fails the walk: the
// entry cannot be written where it belongs), and only to a folder within the bounds (otherwise the
// entry is passed over). On success `cur` is the folder reached, as a path descriptor.
Walk walk_folders(int root, const Bounds& bounds, std::string shown, const std::vector<std::string>& dirs,
                  file::UniqueFd& cur, std::string& error) {
    const auto failed = [&](std::string why) {
        error = std::move(why);
        return Walk::Failed;
    };
    cur = file::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!cur) return failed(file::errno_text(errno));
    for (const auto& comp : dirs) {
        struct stat st {};
        file::UniqueFd next = file::look_at(cur.get(), comp.c_str(), st);
        if (!next && errno == ENOENT) {
            if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
                return failed(file::errno_text(errno));
            next = file::look_at(cur.get(), comp.c_str(), st);
        }
        if (!next) return failed(file::errno_text(errno));
        if (S_ISLNK(st.st_mode)) {
            auto placed = file::place_from(cur.get(), shown, comp, file::LinkTargets::Trusted);
            if (!placed) return failed(std::move(placed.error()));
            if (placed->file && ::fstat(placed->file.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
                if (!bounds.contain(placed->file.get())) return Walk::Outside;
                next = std::move(placed->file);
            } else {
                if (!bounds.contain(placed->folder.get())) return Walk::Outside;
                return failed(link_not_folder_text(fmt::format("{}/{}", shown, comp), !placed->file));
            }
        } else if (!S_ISDIR(st.st_mode)) {
            return failed(file::errno_text(ENOTDIR));
        }
        cur = std::move(next);
        shown += "/" + comp;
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
    file::UniqueFd root;  // a path descriptor of the root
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

    // Reached, and made where missing, through links of root's or the user's only, to folders of
    // theirs.
    auto fd = open_trusted_folder(root, true);
    if (!fd) return failf("Création {} : {}", display(root), fd.error());
    Destination to{std::move(*fd), {}, display(root)};
    to.bounds.add(to.root.get());
    if (root == inst.root) {
        if (auto htdocs = open_trusted_folder(inst.htdocs, false)) to.bounds.add(htdocs->get());
    }
    return to;
}

// The file of entry `i`, opened for writing in the folder `dir` that the walk checked: a link in
// its place is followed as the walk follows one, to a file of root's or the user's only (out of
// the bounds: none, the entry is passed over); what is opened is never a link, and a FIFO, device or socket put there
// is refused before anything is truncated or written.
Result<std::optional<file::UniqueFd>> open_destination(int dir, const std::string& parent_text, const std::string& name,
                                                       const Bounds& bounds, const std::string& dest) {
    file::PlacedFile placed;
    int at = dir;
    std::string at_name = name;
    struct stat st {};
    bool there = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(st.st_mode)) {
        auto through = file::place_from(dir, parent_text, name, file::LinkTargets::Trusted);
        if (!through) return failf("Écriture {} : {}", dest, through.error());
        if (!bounds.contain(through->folder.get())) return std::nullopt;
        placed = std::move(*through);
        at = placed.folder.get();
        at_name = placed.name;
        if (at_name == ".") return failf("Écriture {} : {}", dest, file::errno_text(EISDIR));
        there = ::fstatat(at, at_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Looked at before it is opened: opening a FIFO or a device acts on it.
    if (there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return failf("Écriture {} : {}", dest, file::NOT_REGULAR_FILE_TEXT);
    file::UniqueFd out(
        ::openat(at, at_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!out) return failf("Écriture {} : {}", dest, file::errno_text(errno));
    if (::fstat(out.get(), &st) != 0) return failf("Écriture {} : {}", dest, file::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return failf("Écriture {} : {}", dest, file::NOT_REGULAR_FILE_TEXT);
    if (::ftruncate(out.get(), 0) != 0) return failf("Écriture {} : {}", dest, file::errno_text(errno));
    const int flags = ::fcntl(out.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failf("Écriture {} : {}", dest, file::errno_text(errno));
    return std::optional<file::UniqueFd>(std::move(out));
}

// Writes entry `i` below the destination: a folder is made, a file replaced. A name that could
// leave the root, or a path through a link out of the bounds, is passed over; a path through
// another account's link is a failure.
Result<void> write_entry(zip_t* za, zip_uint64_t i, const Destination& to) {
    auto e = open_entry(za, i);
    if (!e) return failf("Entrée zip #{} : {}", i, e.error());
    const std::string name = entry_name(za, i);
    if (name.empty() || is_unsafe_entry_name(name)) return {};

    auto parts = components(name);
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    const std::string dest = to.root_text + "/" + shown;

    file::UniqueFd dir;
    std::string why;
    if (is_sep(name.back())) {
        if (walk_folders(to.root.get(), to.bounds, to.root_text, parts, dir, why) == Walk::Failed)
            return failf("mkdir {} : {}", dest, why);
        return {};
    }

    const std::string file_name = parts.back();
    parts.pop_back();
    const std::string parent_text = shown.rfind('/') == std::string::npos
                                        ? to.root_text
                                        : to.root_text + "/" + shown.substr(0, shown.rfind('/'));
    const auto w = walk_folders(to.root.get(), to.bounds, to.root_text, parts, dir, why);
    if (w == Walk::Outside) return {};
    if (w == Walk::Failed) return failf("mkdir {} : {}", parent_text, why);

    auto out = open_destination(dir.get(), parent_text, file_name, to.bounds, dest);
    if (!out) return fail(out.error());
    if (!*out) return {};
    auto copied = copy_entry(e->get(), (*out)->get(), dest);
    // The file has just been written: a failed close may have lost its end.
    if (::close((*out)->release()) != 0 && copied) return failf("Copie {} : {}", dest, file::errno_text(errno));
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
