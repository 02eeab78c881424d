// The faults that scripts/check-tidy must find, one a line: a line marked "finding" is one that
// .clang-tidy's checks report; the others are the same calls written soundly, which they leave.
//   scripts/check-tidy --self-test   exactly the marked lines are reported, and nothing once they
//                                    are gone
// One case a line is what the marks rely on, so clang-format leaves this file as it is.
// clang-format off
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace orvalis::tidy_cases {

// A C library call whose result says whether it did its work.
void report(std::FILE* out, const char* text) {
    std::fprintf(out, "%s\n", text);  // finding
    if (std::fprintf(out, "%s\n", text) < 0) return;
    std::fflush(out);  // finding
    (void)std::fputs("stated on purpose\n", out);
}

// A POSIX call whose failure leaves the work half done.
bool write_all(int fd, const std::string& data) {
    ::write(fd, data.data(), data.size());  // finding
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// A child's set-up that fails silently would start it with the parent's descriptors.
int spawn_setup(posix_spawn_file_actions_t* fa, int fd) {
    posix_spawn_file_actions_adddup2(fa, fd, 1);  // finding
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);  // finding
    return posix_spawn_file_actions_adddup2(fa, fd, 2);
}

// A write-back error is reported once, to the first that waits for it: not to the fsync after.
bool on_disk(int fd, off_t len) {
    sync_file_range(fd, 0, len, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);  // finding
    return sync_file_range(fd, 0, len, SYNC_FILE_RANGE_WRITE) == 0 && ::fsync(fd) == 0;
}

// A digest that skipped a piece is the digest of other bytes.
bool digest(EVP_MD_CTX* ctx, const unsigned char* data, size_t n) {
    EVP_DigestUpdate(ctx, data, n);  // finding
    return EVP_DigestUpdate(ctx, data, n) == 1;
}

// A value read after it was moved from.
size_t moved(std::string s) {
    std::string kept = std::move(s);
    size_t n = kept.size();
    n += s.size();  // finding
    return n;
}

// A loop that copies each element it only reads.
size_t total(const std::vector<std::string>& names) {
    size_t n = 0;
    for (const std::string name : names) n += name.size();  // finding
    for (const std::string& name : names) n += name.size();
    return n;
}

}  // namespace orvalis::tidy_cases
