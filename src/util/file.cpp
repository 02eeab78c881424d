#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace orvalis::file {

std::string errno_text(int err) { return std::system_category().message(err); }

namespace {

std::string too_large_text(size_t limit) { return fmt::format("fichier trop grand (plus de {} octets)", limit); }

// Reads the rest of fd; a text growing past `limit` is refused.
Result<std::string> read_to_end(int fd, size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return fail(too_large_text(limit));
    }
    return out;
}

}  // namespace

Result<std::string> read_all(const std::filesystem::path& p) {
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    return read_to_end(fd.get(), std::numeric_limits<size_t>::max());
}

UniqueFd look_at(int dir_fd, const char* name, struct stat& st) {
    UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) != 0) {
        const int err = errno;  // the close must not change why
        fd.reset();
        errno = err;
    }
    return fd;
}

UniqueFd open_looked_at(const UniqueFd& named) {
    return UniqueFd(::open(fmt::format("/proc/self/fd/{}", named.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& p) {
    // The system would read the path only up to the NUL: another file than the one named.
    if (p.native().find('\0') != std::string::npos) return fail("un chemin ne peut pas contenir de caractère nul");
    // A path descriptor names the file without opening it: only its type is looked at.
    const UniqueFd named(::open(p.c_str(), O_PATH | O_CLOEXEC));
    if (!named) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) return fail(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string(NOT_REGULAR_FILE_TEXT));
    // Opened again through that descriptor: the very file looked at, whatever the path names now.
    UniqueFd fd = open_looked_at(named);
    if (!fd) return fail(errno_text(errno));
    return fd;
}

Result<std::string> read_small_file(const std::filesystem::path& p, size_t limit) {
    auto fd = open_regular_file(p);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(errno_text(errno));
    if (static_cast<unsigned long long>(st.st_size) > limit) return fail(too_large_text(limit));
    return read_to_end(fd->get(), limit);  // it may have grown since the check
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::filesystem::path PlacedFile::path() const {
    return std::filesystem::path(fmt::format("/proc/self/fd/{}", folder.get())) / name;
}

std::filesystem::path PlacedFile::found() const { return fmt::format("/proc/self/fd/{}", file.get()); }

namespace {

struct Part {
    std::string name;
    bool ends_link = false;  // the last part of a link's target: what the link leads to
};

std::string joined(std::string_view above, std::string_view name) {
    std::string out(above);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The walk of place_from, from the folder `start`, over the names in `todo`.
Result<PlacedFile> walk_names(UniqueFd start, std::string start_shown, std::deque<Part> todo, LinkTargets targets) {
    struct Level {
        UniqueFd fd;
        std::string shown;
    };
    std::vector<Level> levels;
    levels.push_back({std::move(start), std::move(start_shown)});
    const auto led_to = [targets](const struct stat& st, const std::string& where) -> Result<void> {
        if (targets == LinkTargets::Trusted && !trusted_owner(st.st_uid))
            return failf("{}, où mène un lien, appartient à un autre utilisateur", text::lossy_utf8(where));
        return {};
    };
    // The folder reached as the answer, when the path ends in one by "." or "..".
    const auto this_folder = [&]() -> Result<PlacedFile> {
        UniqueFd again(::fcntl(levels.back().fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!again) return fail(errno_text(errno));
        return PlacedFile{std::move(levels.back().fd), ".", std::move(again)};
    };
    int links = 0;
    struct stat st {};
    while (!todo.empty()) {
        Part part = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        if (part.name.empty() || part.name == "." || part.name == "..") {
            if (part.name == "..") {
                if (levels.size() > 1) {
                    levels.pop_back();  // the real folder the walk came down from
                } else {
                    // Above where the walk began: its real parent ("/" is its own).
                    UniqueFd up(::openat(levels.back().fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!up) return fail(errno_text(errno));
                    std::string shown = std::filesystem::path(levels.back().shown).parent_path().native();
                    levels.back() = {std::move(up), shown.empty() ? std::string(".") : std::move(shown)};
                }
            }
            if (part.ends_link) {
                if (::fstat(levels.back().fd.get(), &st) != 0) return fail(errno_text(errno));
                if (auto r = led_to(st, levels.back().shown); !r) return fail(r.error());
            }
            if (last) return this_folder();
            continue;
        }
        const int above = levels.back().fd.get();
        const std::string here = joined(levels.back().shown, part.name);
        UniqueFd fd(::openat(above, part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (last && errno == ENOENT) return PlacedFile{std::move(levels.back().fd), std::move(part.name), {}};
            return fail(errno_text(errno));
        }
        if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_owner(st.st_uid))
                return failf("le lien {} appartient à un autre utilisateur", text::lossy_utf8(here));
            if (++links > 40) return fail(errno_text(ELOOP));
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (n < 0) return fail(errno_text(errno));
            if (static_cast<size_t>(n) == target.size()) return fail(errno_text(ENAMETOOLONG));
            target.resize(static_cast<size_t>(n));
            const std::filesystem::path t(target);
            if (t.is_absolute()) {
                levels.clear();
                levels.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
                if (!levels.back().fd) return fail(errno_text(errno));
            }
            std::vector<Part> parts;
            for (const auto& q : t.relative_path()) parts.push_back({q.native()});
            if (parts.empty()) parts.push_back({"."});  // a link to /
            parts.back().ends_link = true;
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (part.ends_link)
            if (auto r = led_to(st, here); !r) return fail(r.error());
        if (last) return PlacedFile{std::move(levels.back().fd), std::move(part.name), std::move(fd)};
        if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
        levels.push_back({std::move(fd), here});
    }
    return this_folder();  // an empty path: the folder itself
}

std::deque<Part> parts_of(const std::filesystem::path& p) {
    std::deque<Part> todo;
    for (const auto& part : p.relative_path()) todo.push_back({part.native()});
    while (!todo.empty() && todo.back().name.empty()) todo.pop_back();  // a final "/"
    return todo;
}

}  // namespace

Result<PlacedFile> place_from(int from, std::string_view from_shown, const std::filesystem::path& p,
                              LinkTargets targets) {
    if (p.native().find('\0') != std::string::npos) return fail("un chemin ne peut pas contenir de caractère nul");
    if (p.is_absolute()) {
        UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top) return fail(errno_text(errno));
        return walk_names(std::move(top), "/", parts_of(p), targets);
    }
    UniqueFd start(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (!start) return fail(errno_text(errno));
    return walk_names(std::move(start), std::string(from_shown), parts_of(p), targets);
}

Result<PlacedFile> place_through_trusted_links(const std::filesystem::path& p, LinkTargets targets) {
    if (p.native().find('\0') != std::string::npos) return fail("un chemin ne peut pas contenir de caractère nul");
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return fail(ec.message());
    auto placed = place_from(AT_FDCWD, "/", abs, targets);
    // A path that names a folder ("/", ".", "..") names no file of its own.
    if (placed && placed->name == ".") return fail(errno_text(EISDIR));
    return placed;
}

namespace {

// write_atomic's work; `like`: the mode and owner to give the new file, none for a new file of `mode`.
Result<void> replace_file(const std::filesystem::path& p, std::string_view bytes, mode_t mode,
                          const struct stat* like) {
    std::random_device rd;
    const auto tmp = p.parent_path() /
                     ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // A kept mode may be stricter than the one given: the new file starts private and gets it
    // before any byte.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, like ? 0600 : mode));
    if (!fd) return fail(errno_text(errno));
    // The failure reported is the write's; a temporary that stays is never read as the file.
    const auto abandon = [&](std::string cause) {
        fd.reset();
        (void)::unlink(tmp.c_str());
        return fail(std::move(cause));
    };
    if (like) {
        // Owner first (a change of owner may clear the set-id bits), then the mode. Only root may
        // give a file away; anyone may keep its group if a member of it. What is refused stays ours.
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0)
            (void)::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid);
        if (::fchmod(fd.get(), like->st_mode & 07777) != 0) return abandon(errno_text(errno));
    }
    if (auto r = write_all(fd.get(), bytes); !r) return abandon(r.error());
    if (::fsync(fd.get()) != 0) return abandon(errno_text(errno));
    // The file was just written: its close may be the first to report a write that failed.
    if (::close(fd.release()) != 0) return abandon(errno_text(errno));
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int e = errno;
        (void)::unlink(tmp.c_str());
        return fail(errno_text(e));
    }
    return {};
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
    return replace_file(p, bytes, mode, nullptr);
}

Result<void> write_atomic(const PlacedFile& placed, std::string_view bytes) {
    if (!placed.file) return replace_file(placed.path(), bytes, 0644, nullptr);
    struct stat old {};
    if (::fstat(placed.file.get(), &old) != 0) return fail(errno_text(errno));
    return replace_file(placed.path(), bytes, 0600, &old);
}

}  // namespace orvalis::file
