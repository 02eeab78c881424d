/*
 * Tests file::read_small_file and file::write_atomic. The first test builds regular files,
 * symlinks, a directory, a fifo, a bound Unix socket and links to device nodes, then checks the
 * exact result or error text for each, and that the count of open descriptors is unchanged across
 * each call. The second caps file size with RLIMIT_FSIZE so write_atomic fails part way, restores
 * the limit and the SIGXFSZ handler, then checks the old content survives. The third runs only as
 * root: after place_through_trusted_links checks a path, the path is swapped for a link, and the
 * write must still produce a regular file with the checked mode and owner.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

using namespace orvalis;
using namespace test_support;
using namespace std::literals;

TEST(SmallFile, ReadOnlyFromARegularFileWithinTheBound) {
    TempDir t;
    write_file(t / "settings", "{}");
    fs::create_symlink(t / "settings", t / "link");
    write_file(t / "four", "1234");
    write_file(t / "five", "12345");
    fs::create_directory(t / "folder");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", t / "zero");
    fs::create_symlink("/dev/null", t / "null");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (t / "sock").string();
    // addr is zero-filled, so a path shorter than sun_path keeps a terminating NUL after the copy.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // bind creates the socket entry on disk, which is what the "sock" and "sock-link" cases read.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(t / "sock", t / "sock-link");
    fs::create_symlink(t / "fifo", t / "fifo-link");
    fs::create_symlink("/dev/ptmx", t / "ptmx");

    const std::string not_regular = "ce n'est pas un fichier ordinaire (tube, périphérique ou socket)";
    struct Case {
        std::string_view name;
        size_t limit;
        Result<std::string> expected;
    } cases[] = {
        {"settings", file::SMALL_FILE_LIMIT, "{}"},
        {"link", file::SMALL_FILE_LIMIT, "{}"},  // a link to a regular file is followed
        {"four", 4, "1234"},
        {"five", 4, fail("fichier trop grand (plus de 4 octets)")},
        {"folder", file::SMALL_FILE_LIMIT, fail("Is a directory")},
        {"fifo", file::SMALL_FILE_LIMIT, fail(not_regular)},  // no writer: would block for ever
        {"zero", file::SMALL_FILE_LIMIT, fail(not_regular)},  // would never end
        {"null", file::SMALL_FILE_LIMIT, fail(not_regular)},
        {"sock", file::SMALL_FILE_LIMIT, fail(not_regular)},  // its type known before any open
        {"sock-link", file::SMALL_FILE_LIMIT, fail(not_regular)},
        {"fifo-link", file::SMALL_FILE_LIMIT, fail(not_regular)},
        {"ptmx", file::SMALL_FILE_LIMIT, fail(not_regular)},
        {"with\0nul"sv, file::SMALL_FILE_LIMIT, fail("un chemin ne peut pas contenir de caractère nul")},
        {"absent", file::SMALL_FILE_LIMIT, fail("No such file or directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting descriptors around each call catches a descriptor left open on any path,
        // including the error paths.
        const size_t open_before = open_descriptors();
        // The sv literal keeps the embedded NUL: "with\0nul"sv has size 8, so the path passed on
        // really contains a NUL.
        EXPECT_EQ(file::read_small_file(t / std::string(c.name), c.limit), c.expected);
        EXPECT_EQ(open_descriptors(), open_before);
    }
    ::close(sock);

    // The default bound: far above any settings file, and still a bound.
    write_file(t / "large", std::string(file::SMALL_FILE_LIMIT + 1, ' '));
    // The file holds SMALL_FILE_LIMIT + 1 bytes, one more than the default bound that the message
    // names.
    EXPECT_EQ(file::read_small_file(t / "large").error(), "fichier trop grand (plus de 1048576 octets)");
}

TEST(AtomicWrite, AFailedWriteLeavesTheFileAsItWasAndNothingOpen) {
    TempDir t;
    write_file(t / "settings", "old");
    // Files of this process may not grow past 16 bytes: the write stops part way, as on a full disk.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // With SIGXFSZ ignored, passing the 16-byte cap makes the write fail with EFBIG ("File too
    // large") instead of killing the test process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const size_t open_before = open_descriptors();
    const auto r = file::write_atomic(t / "settings", std::string(4096, 'n'));
    const size_t open_after = open_descriptors();
    // The cap and handler are restored right after the call, before any check, so later file
    // writes in this run are not cut at 16 bytes.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_NE(::signal(SIGXFSZ, old_handler), SIG_ERR);

    EXPECT_EQ(r, fail("File too large"));
    EXPECT_EQ(open_after, open_before);
    EXPECT_EQ(read_file(t / "settings"), "old");
    // The only entry left is "settings" itself.
    EXPECT_EQ(count_entries(t.path), 1u);  // no temporary file left beside it
}

TEST(AtomicWrite, AReplacementKeepsTheModeAndOwnerOfTheFileChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    TempDir t;
    write_file(t / "conf", "old");
    ASSERT_EQ(::chown((t / "conf").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod((t / "conf").c_str(), 0640), 0);
    auto placed = file::place_through_trusted_links(t / "conf");
    ASSERT_TRUE(placed) << placed.error();
    // Swapped for a link to another file (of another owner and mode) after the check: the new file
    // takes nothing from that file.
    write_file(t / "other", "other");
    ASSERT_EQ(::chown((t / "other").c_str(), 65534, 65534), 0);
    // Mode 04755 includes the set-user-ID bit; the check for 0640 below shows none of it reaches
    // the new file.
    ASSERT_EQ(::chmod((t / "other").c_str(), 04755), 0);
    fs::rename(t / "conf", t / "conf.checked");
    fs::create_symlink(t / "other", t / "conf");

    ASSERT_TRUE(file::write_atomic(*placed, "new"));
    struct stat st {};
    // lstat does not follow links, so S_ISREG shows that "conf" is now a regular file rather than
    // the planted link.
    ASSERT_EQ(::lstat((t / "conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(read_file(t / "conf"), "new");
    EXPECT_EQ(read_file(t / "other"), "other");
}
