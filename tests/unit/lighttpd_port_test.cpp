/*
 * Checks how lighttpd's `server.port` is found and rewritten, first on plain text and then on the
 * configuration file of a temporary installation. The text cases fix which line gives the port and
 * how a rewrite replaces, adds or comments lines. The file cases cover a missing, unreadable or
 * non-regular file and the JSON record of a check. They also cover rewrites through links, the
 * link ownership rule when run as root, and a rewrite that keeps mode and owner and leaves no
 * other file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "legacy/lighttpd/lighttpd.hpp"
#include "platform/installation.hpp"
#include "util/file.hpp"

using namespace orvalis;
namespace fs = std::filesystem;

namespace {

// The exact line a rewrite to 8765 writes: the name padded with blanks before `=`. The padding is
// the same for port 80 further down.
const std::string NEW = "server.port                = 8765";

struct PortCase {
    const char* text;
    std::optional<std::uint16_t> port;
};

}  // namespace

TEST(LighttpdPort, WhichLineGivesThePort) {
    // The first line whose value reads gives the port. Commented, quoted, out-of-range or
    // misspelled lines are skipped and a later line can win; for example, `x` followed by 8765
    // gives 8765. Digits are read up to the first other character, so `80abc` is 80 and leading
    // zeros are dropped. The name is case-sensitive, and Unicode blanks count as blanks.
    const PortCase cases[] = {
        {"server.port = 8765\n", 8765},
        {"   server.port=8080 # principal\n", 8080},
        {"# server.port = 8765\n", std::nullopt},
        {"  #server.port = 8765\n", std::nullopt},
        {"server.port = \"8765\"\n", std::nullopt},
        {"server.port = 70000\n", std::nullopt},
        {"server.port = 65535\n", 65535},
        {"server.port = 65536\n", std::nullopt},
        {"server.port = 0000000000000000008765\n", 8765},
        {"server.port = 08765", 8765},
        {"server.port 8765\n", std::nullopt},
        {"server.portal = 80\n", std::nullopt},
        {"server.port =\n", std::nullopt},
        {"server.port = 80abc\n", 80},
        {"Server.port = 80\n", std::nullopt},
        {"server.port = 80\nserver.port = 8765\n", 80},
        {"server.port = x\nserver.port = 8765\n", 8765},
        {"server.port 80\r\nserver.port\t=\t81\r\n", 81},
        {"\xe3\x80\x80server.port\xc2\xa0=\xc2\xa0"
         "82\n",
         82},                                         // Unicode blanks
        {"x = 1\rserver.port = 83\n", std::nullopt},  // a lone CR does not end a line
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lighttpd::port_from_text(c.text), c.port) << c.text;
}

// Output lines are joined by CRLF with no line end after the last. The first line starting with
// `server.port`, even without `=` or as `server.portal`, becomes NEW, or NEW is put first when
// there is none. Later such lines get a `#` in front of their indent, and all other lines, blank
// and comment ones included, are kept.
TEST(LighttpdPort, Rewrite) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"server.port = 8765\n", NEW},
        {"   server.port=8080 # principal", NEW},
        {"", NEW},
        {"\n", NEW + "\r\n"},
        {"a = 1\nb = 2\n", NEW + "\r\na = 1\r\nb = 2"},
        {"# server.port = 80\n", NEW + "\r\n# server.port = 80"},
        {"server.port = 80\nx\nserver.port = 8765\n", NEW + "\r\nx\r\n#server.port = 8765"},
        {"  server.port = 80\n  server.port = 81\n", NEW + "\r\n#  server.port = 81"},
        {"server.port 8765\nserver.portal = 80\n", NEW + "\r\n#server.portal = 80"},
        {"a\r\n\r\nserver.port = 1\r\nb\r\n", "a\r\n\r\n" + NEW + "\r\nb"},
        {"a\r\rb\n", NEW + "\r\na\r\rb"},
    };
    for (const auto& c : cases) EXPECT_EQ(lighttpd::rewrite_port_text(c.text, 8765), c.expected) << c.text;
    EXPECT_EQ(lighttpd::rewrite_port_text("server.port = 1", 80), "server.port                = 80");
}

class LighttpdConfFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name depends only on the process id, so a leftover from an earlier run with
        // the same id is removed first.
        root = fs::temp_directory_path() / ("lighttpd-conf-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "conf");
        // These tests treat inst.lighttpd_conf as `conf/lighttpd.conf` under root, the folder they
        // count and replace with links.
        inst = platform::make_installation(root);
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const std::string& bytes, const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes; }

    fs::path root;
    platform::Installation inst;
};

TEST_F(LighttpdConfFile, MissingAndUnreadable) {
    auto missing = lighttpd::check_lighttpd_port(inst);
    EXPECT_EQ(missing.chemin, inst.lighttpd_conf.string());
    EXPECT_EQ(missing.erreur, "Fichier introuvable : " + inst.lighttpd_conf.string());
    EXPECT_FALSE(missing.conforme);
    // A rewrite of a missing file fails with the same text as the check.
    EXPECT_EQ(lighttpd::rewrite_lighttpd_port(inst, 8765).error(), *missing.erreur);

    // A valid first line does not help: bytes that are not UTF-8 make the whole file unreadable,
    // and no port is given.
    write("server.port = 8765\n\xc3\x28\n", inst.lighttpd_conf);
    auto bad = lighttpd::check_lighttpd_port(inst);
    EXPECT_FALSE(bad.port_actuel);
    ASSERT_TRUE(bad.erreur);
    EXPECT_TRUE(bad.erreur->starts_with("Lecture impossible : ")) << *bad.erreur;
    EXPECT_FALSE(lighttpd::rewrite_lighttpd_port(inst, 8765));

    fs::remove(inst.lighttpd_conf);
    // A folder in the file's place is also unreadable.
    fs::create_directory(inst.lighttpd_conf);
    EXPECT_TRUE(lighttpd::check_lighttpd_port(inst).erreur->starts_with("Lecture impossible : "));

    // Read at start-up on the main thread: a FIFO or a device must not hold it.
    const std::string not_regular =
        "Lecture impossible : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)";
    fs::remove(inst.lighttpd_conf);
    // Neither the check nor the rewrite waits on the FIFO, and the rewrite leaves it in place. A
    // link to a device is refused the same way.
    ASSERT_EQ(::mkfifo(inst.lighttpd_conf.c_str(), 0600), 0);
    EXPECT_EQ(lighttpd::check_lighttpd_port(inst).erreur, not_regular);
    EXPECT_EQ(lighttpd::rewrite_lighttpd_port(inst, 8765).error(), not_regular);
    EXPECT_TRUE(fs::is_fifo(inst.lighttpd_conf));
    fs::remove(inst.lighttpd_conf);
    fs::create_symlink("/dev/zero", inst.lighttpd_conf);
    EXPECT_EQ(lighttpd::check_lighttpd_port(inst).erreur, not_regular);
}

TEST_F(LighttpdConfFile, RecordAndJson) {
    write("server.port = 8080\n", inst.lighttpd_conf);
    auto r = lighttpd::check_lighttpd_port(inst);
    // Members come in this order, with the expected port 8765 and a null `erreur` when the file
    // reads.
    EXPECT_EQ(to_compact(lighttpd::to_json(r)),
              R"({"chemin":")" + inst.lighttpd_conf.string() +
                  R"(","port_actuel":8080,"port_attendu":8765,"conforme":false,"erreur":null})");
    write("x = 1\n", inst.lighttpd_conf);
    // A file without any `server.port` line is an error, not an absent port.
    EXPECT_EQ(lighttpd::check_lighttpd_port(inst).erreur, "Directive `server.port` introuvable.");
}

TEST_F(LighttpdConfFile, RewriteThroughALinkKeepsTheLink) {
    const fs::path real = root / "real.conf";
    write("server.port = 80\n", real);
    fs::create_symlink(real, inst.lighttpd_conf);
    // The link itself stays, and its target gets the new text.
    ASSERT_TRUE(lighttpd::rewrite_lighttpd_port(inst, 8765));
    EXPECT_TRUE(fs::is_symlink(inst.lighttpd_conf));
    EXPECT_EQ(*file::read_all(real), NEW);
    EXPECT_TRUE(lighttpd::check_lighttpd_port(inst).conforme);
}

// Another account's link could lead the rewrite to any file (a fake passwd file here): a link is
// followed only when it and what it leads to are root's or this user's; otherwise nothing is written.
TEST_F(LighttpdConfFile, RewriteThroughLinksOnlyOfRootOrThisUser) {
    // Handing links and files to uid 65534 needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving links away needs root";
    constexpr uid_t other = 65534;
    const std::string before = "root:x:0:0:root:/root:/bin/bash\n";
    const fs::path victim = root / "passwd", elsewhere = root / "ailleurs";
    fs::create_directories(elsewhere);
    // A refusal writes nothing: the other file keeps its text, `conf` holds only its one entry and
    // the folder outside holds none, so no temporary file is left.
    const auto refused = [&](const std::string& why) {
        EXPECT_EQ(lighttpd::rewrite_lighttpd_port(inst, 8765), fail("Écriture impossible : " + why));
        EXPECT_EQ(*file::read_all(victim), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "conf"), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 0);
    };
    write(before, victim);

    // The configuration is another account's link.
    fs::create_symlink(victim, inst.lighttpd_conf);
    ASSERT_EQ(::lchown(inst.lighttpd_conf.c_str(), other, other), 0);
    refused("le lien " + inst.lighttpd_conf.string() + " appartient à un autre utilisateur");

    // Root's link, to another account's file.
    ASSERT_EQ(::lchown(inst.lighttpd_conf.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(victim.c_str(), other, other), 0);
    refused(victim.string() + ", où mène un lien, appartient à un autre utilisateur");
    ASSERT_EQ(::chown(victim.c_str(), 0, 0), 0);

    // Through a folder link of another account's, and through a link of root's to such a link.
    fs::remove(inst.lighttpd_conf);
    fs::rename(root / "conf", root / "conf.real");
    write("server.port = 80\n", root / "conf.real" / "lighttpd.conf");
    fs::create_directory_symlink(root / "conf.real", root / "conf");
    ASSERT_EQ(::lchown((root / "conf").c_str(), other, other), 0);
    EXPECT_EQ(lighttpd::rewrite_lighttpd_port(inst, 8765),
              fail("Écriture impossible : le lien " + (root / "conf").string() + " appartient à un autre utilisateur"));
    fs::remove(root / "conf");
    fs::create_directory_symlink("conf.other", root / "conf");
    fs::create_directory_symlink(root / "conf.real", root / "conf.other");
    ASSERT_EQ(::lchown((root / "conf.other").c_str(), other, other), 0);
    EXPECT_EQ(
        lighttpd::rewrite_lighttpd_port(inst, 8765),
        fail("Écriture impossible : le lien " + (root / "conf.other").string() + " appartient à un autre utilisateur"));
    EXPECT_EQ(*file::read_all(root / "conf.real" / "lighttpd.conf"), "server.port = 80\n");

    // A chain of links of root's, relative ones included: followed, and the links stay.
    ASSERT_EQ(::lchown((root / "conf.other").c_str(), 0, 0), 0);
    fs::rename(root / "conf.real" / "lighttpd.conf", elsewhere / "real.conf");
    fs::create_symlink("../ailleurs/real.conf", root / "conf.real" / "lighttpd.conf");
    ASSERT_TRUE(lighttpd::rewrite_lighttpd_port(inst, 8765));
    EXPECT_TRUE(fs::is_symlink(root / "conf.real" / "lighttpd.conf"));
    EXPECT_EQ(*file::read_all(elsewhere / "real.conf"), NEW);
    EXPECT_EQ(*file::read_all(victim), before);
}

TEST_F(LighttpdConfFile, RewriteKeepsModeAndOwner) {
    struct Case {
        fs::perms mode;
        uid_t uid;  // only root may give the file away; others keep their own
        gid_t gid;
    };
    const bool root_user = ::geteuid() == 0;
    // Three cases: read-write, group-readable with another owner when run as root, and read-only.
    // The rewrite must keep each mode and owner, the read-only file included.
    const Case cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write, ::geteuid(), ::getegid()},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, root_user ? 4321u : ::geteuid(),
         root_user ? 4322u : ::getegid()},
        {fs::perms::owner_read, ::geteuid(), ::getegid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        write("server.port = 80\n", inst.lighttpd_conf);
        ASSERT_EQ(::chown(inst.lighttpd_conf.c_str(), c.uid, c.gid), 0);
        fs::permissions(inst.lighttpd_conf, c.mode);
        ASSERT_TRUE(lighttpd::rewrite_lighttpd_port(inst, 8765));
        struct stat st {};
        ASSERT_EQ(::stat(inst.lighttpd_conf.c_str(), &st), 0);
        // 07777 keeps the permission, set-id and sticky bits and leaves out the file type.
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(c.mode));
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(*file::read_all(inst.lighttpd_conf), NEW);
        fs::remove(inst.lighttpd_conf);
    }
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "conf"), fs::directory_iterator()), 0);
}
