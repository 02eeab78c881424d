#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "util/fd.hpp"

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

Result<std::string> read_small_file(const std::filesystem::path& p, size_t limit) {
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string(NOT_REGULAR_FILE_TEXT));
    if (static_cast<unsigned long long>(st.st_size) > limit) return fail(too_large_text(limit));
    // A regular file after all: read it the ordinary way.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return fail(errno_text(errno));
    return read_to_end(fd.get(), limit);  // it may have grown since the check
}

Result<void> write_atomic(const std::filesystem::path& p, std::string_view bytes, Keep keep, mode_t mode) {
    std::random_device rd;
    const auto tmp = p.parent_path() /
                     ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    struct stat old {};
    const bool keeping = keep == Keep::ModeAndOwner && ::stat(p.c_str(), &old) == 0;
    // A kept mode may be stricter than the one given: the new file starts private and gets it
    // before any byte.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keeping ? 0600 : mode));
    if (!fd) return fail(errno_text(errno));
    const auto abandon = [&](std::string cause) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(std::move(cause));
    };
    if (keeping) {
        // Owner first (a change of owner may clear the set-id bits), then the mode. Only root may
        // give a file away; anyone may keep its group if a member of it. What is refused stays ours.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(errno_text(errno));
    }
    if (auto r = write_all(fd.get(), bytes); !r) return abandon(r.error());
    if (::fsync(fd.get()) != 0) return abandon(errno_text(errno));
    // The file was just written: its close may be the first to report a write that failed.
    if (::close(fd.release()) != 0) return abandon(errno_text(errno));
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(e));
    }
    return {};
}

}  // namespace orvalis::file
