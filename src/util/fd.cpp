#include "util/fd.hpp"

#include <cerrno>

#include <unistd.h>

#include "util/file.hpp"

namespace orvalis::file {

void UniqueFd::reset(int fd) {
    // The descriptor is gone whatever close answers (EINTR included). A file whose close may
    // report a lost write is closed by its writer, which checks it (write_atomic).
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
}

Result<size_t> pread_full(int fd, char* buf, size_t len, std::uint64_t off) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file::errno_text(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file::errno_text(errno));
        if (n == 0) return fail(file::errno_text(EIO));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace orvalis::file
