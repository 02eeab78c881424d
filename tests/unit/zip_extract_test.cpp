/*
 * Tests install::extract_package_fd using archives that libzip builds on the fly. Each test makes
 * a fresh Fixture, writes a package with make_zip, and extracts it through extract(), which opens
 * the package once as a descriptor. It then checks which paths exist below the installation and
 * which stayed absent. The cases cover the choice of the extraction root, refused names, links
 * planted in the tree and who owns them, a folder swapped during extraction, unreadable or damaged
 * entries, and reuse of a descriptor after the path is replaced. Tests that hand files to another
 * account skip unless run as root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "platform/installation.hpp"
#include "updater/install/extract.hpp"
#include "updater/install/file_ops.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

using namespace orvalis;
using namespace test_support;

namespace {

// One entry to write. A folder name must end in a separator, because make_zip drops its last
// character. method and encrypt are used only for file entries.
struct ZEntry {
    std::string name;
    std::string data;  // file content; ignored for folders
    bool folder = false;
    // A libzip compression constant. ZIP_CM_STORE keeps the content as plain bytes inside the
    // archive, which DamagedContent relies on to find and change them.
    int method = ZIP_CM_DEFLATE;
    bool encrypt = false;
};

// Builds a folder entry with empty data and the default method; the name should end in '/' (see
// make_zip).
ZEntry dir(std::string name) { return ZEntry{std::move(name), {}, true}; }

// Writes a small archive with libzip, entries in the order given.
void make_zip(const fs::path& path, const std::vector<ZEntry>& entries) {
    // Creates the package's folder first, so the archive can be written below the fixture's work
    // folder.
    fs::create_directories(path.parent_path());
    if (entries.empty()) {  // libzip writes no file for an empty archive: the end record alone
        // Written by hand, not through libzip, so the 'no entries' case has an archive file to
        // open.
        write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int err = 0;
    // ZIP_TRUNCATE replaces an archive already at the path, which Failures relies on when it calls
    // make_zip several times on one f.pkg.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // In a void helper, a failed ASSERT only returns from make_zip. The calling test goes on, so
    // later checks may fail as well.
    ASSERT_NE(za, nullptr) << err;
    for (const auto& e : entries) {
        zip_int64_t i;
        if (e.folder) {
            // Example: 'htdocs/empty/' is passed as 'htdocs/empty'. A name without a trailing
            // separator would lose a real character.
            std::string n = e.name;
            n.pop_back();  // libzip adds the separator itself
            i = zip_dir_add(za, n.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With a last argument of 0, libzip does not free e.data. The entries vector outlives
            // zip_close, where the archive is written.
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            // Checked before the index is cast to unsigned for the calls below; the check after
            // the branch also covers folder entries.
            ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
            ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i), e.method, 0), 0);
            if (e.encrypt) {
                // Traditional PKWARE encryption with a fixed password. extract() supplies no
                // password, so such entries make the extraction fail (see Failures).
                ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_TRAD_PKWARE, "secret"), 0)
                    << zip_strerror(za);
            }
        }
        ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    }
    // The archive reaches the disk only here. A failure shows libzip's own text.
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// The package opened as the installer holds it, through one descriptor, then extracted.
Result<void> extract(const fs::path& pkg, const platform::Installation& inst) {
    // O_NOFOLLOW makes the open fail if the package path itself is a symbolic link. The errno text
    // then becomes the result's error.
    const file::UniqueFd fd(::open(pkg.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(file::errno_text(errno));
    return install::extract_package_fd(fd.get(), inst);
}

// SHA-256 of whatever file is at the path right now, read through a new descriptor. Compared with
// a digest taken through an older descriptor, it shows whether the path's content changed.
std::string digest_of(const fs::path& pkg) {
    const file::UniqueFd fd(::open(pkg.c_str(), O_RDONLY | O_CLOEXEC));
    return install::hash_fd_sha256(fd.get()).value();
}

// Per-test sandbox: the installation lives at t/orvalis and the package at t/work/package.zip,
// outside the installation. Members are built in declaration order, so t exists before inst and
// pkg are derived from it.
struct Fixture {
    TempDir t;
    platform::Installation inst = platform::make_installation(t / "orvalis");
    fs::path pkg = t / "work/package.zip";
};

}  // namespace

TEST(ExtractPackage, RootChoiceAndSkippedNames) {
    // The cases show the root rule. When every entry lies under 'htdocs/', names are taken from
    // the installation root; otherwise they go below htdocs. One stray 'readme.txt' therefore
    // turns 'htdocs/index.php' into 'htdocs/htdocs/index.php'. 'HTDOCS/' and a bare 'htdocs' do
    // not count as the prefix, and backslashes split names like '/'.
    struct Case {
        const char* what;
        std::vector<ZEntry> entries;
        // In the unsafe-names case, only 'ok.php' and 'deep\ok2.php' are written. 'a..b.php',
        // which holds '..' inside one name, is skipped along with the climbing, rooted and
        // drive-letter names.
        std::vector<std::pair<std::string, std::string>> written;  // below the installation root
        // Relative to the fixture's test folder, so 'evil.php' checks the folder above the
        // installation.
        std::vector<std::string> absent;                           // below the test folder
    } cases[] = {
        {"no entries", {}, {}, {"orvalis/htdocs"}},
        {"all under htdocs/",
         {dir("htdocs/"), {"htdocs/index.php", "<?php new"}, {"htdocs\\app\\ctrl.php", "ctrl"}, dir("htdocs/empty/")},
         {{"htdocs/index.php", "<?php new"}, {"htdocs/app/ctrl.php", "ctrl"}, {"htdocs/empty", ""}},
         {"orvalis/htdocs/htdocs"}},
        {"one entry outside htdocs",
         {{"htdocs/index.php", "x"}, {"readme.txt", "r"}},
         {{"htdocs/htdocs/index.php", "x"}, {"htdocs/readme.txt", "r"}},
         {"orvalis/readme.txt"}},
        {"other letter case and the bare name",
         {{"HTDOCS/a.php", "a"}, {"htdocs", "bare"}},
         {{"htdocs/HTDOCS/a.php", "a"}, {"htdocs/htdocs", "bare"}},
         {}},
        {"unsafe names",
         {{"../evil.php", "e"},
          {"a..b.php", "e"},
          {"sub/../../evil2.php", "e"},
          {"/tmp/abs.php", "e"},
          {"\\rooted.php", "e"},
          {"C:evil.php", "e"},
          {"c:\\evil.php", "e"},
          {"ok.php", "ok"},
          {"deep\\ok2.php", "ok2"}},
         {{"htdocs/ok.php", "ok"}, {"htdocs/deep/ok2.php", "ok2"}},
         {"evil.php", "orvalis/evil.php", "orvalis/htdocs/a..b.php", "orvalis/htdocs/C:evil.php", "evil2.php"}},
        {"stored entries",
         {{"s.txt", std::string(20000, 's'), false, ZIP_CM_STORE}},
         {{"htdocs/s.txt", std::string(20000, 's')}},
         {}},
    };
    // Each case gets its own Fixture, so files from one case never meet the next.
    for (auto& c : cases) {
        Fixture f;
        make_zip(f.pkg, c.entries);
        auto r = extract(f.pkg, f.inst);
        // Every case must succeed, unsafe names included: refused names are skipped without
        // failing the extraction.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        // The root is created even for an empty archive, while its htdocs must stay absent.
        EXPECT_TRUE(fs::is_directory(f.inst.root)) << c.what;
        for (const auto& [rel, data] : c.written) {
            const auto p = f.inst.root / rel;
            // A folder entry appears in written with empty data, as 'htdocs/empty' does.
            if (fs::is_directory(p))
                EXPECT_TRUE(data.empty()) << c.what << ": " << rel;
            else
                EXPECT_EQ(read_file(p), data) << c.what << ": " << rel;
            EXPECT_TRUE(fs::exists(p)) << c.what << ": " << rel;
        }
        for (const auto& rel : c.absent) EXPECT_FALSE(fs::exists(f.t / rel)) << c.what << ": " << rel;
    }
}

// Files named in the package are overwritten; files the package does not name are left as they
// are.
TEST(ExtractPackage, ReplacesAndKeeps) {
    Fixture f;
    write_file(f.inst.htdocs / "index.php", "old");
    write_file(f.inst.htdocs / "local.php", "the practice's own");
    make_zip(f.pkg, {{"htdocs/index.php", "new"}});
    ASSERT_TRUE(extract(f.pkg, f.inst));
    EXPECT_EQ(read_file(f.inst.htdocs / "index.php"), "new");
    EXPECT_EQ(read_file(f.inst.htdocs / "local.php"), "the practice's own");
}

// Not every entry starts with 'htdocs/', so everything lands below htdocs, where the links live.
// Links leading out of the installation are not written through, while the relative link 'lib' to
// 'vendor' stays inside and is followed.
TEST(ExtractPackage, LinksNeverLeadOutOfTheInstallation) {
    Fixture f;
    write_file(f.t / "outside/secret.txt", "untouched");
    write_file(f.inst.htdocs / "vendor/lib.php", "old lib");
    fs::create_directory_symlink(f.t / "outside", f.inst.htdocs / "documents");
    fs::create_directory_symlink("vendor", f.inst.htdocs / "lib");  // inside the tree: followed
    fs::create_symlink(f.t / "outside/secret.txt", f.inst.htdocs / "config.php");
    make_zip(f.pkg, {{"documents/secret.txt", "overwritten"},
                     {"documents/new/x.php", "new"},
                     dir("documents/made/"),
                     {"config.php", "overwritten"},
                     {"lib/lib.php", "new lib"},
                     {"ok.php", "ok"}});
    auto r = extract(f.pkg, f.inst);
    // Entries behind the outward links are skipped rather than fatal; the extraction as a whole
    // still succeeds.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(f.t / "outside/secret.txt"), "untouched");
    EXPECT_FALSE(fs::exists(f.t / "outside/new"));
    EXPECT_FALSE(fs::exists(f.t / "outside/made"));
    // Written through 'lib', which resolves to 'vendor' inside htdocs.
    EXPECT_EQ(read_file(f.inst.htdocs / "vendor/lib.php"), "new lib");
    EXPECT_EQ(read_file(f.inst.htdocs / "ok.php"), "ok");
}

// Another account (the web server's, say) may plant links in the application folder: the
// practice's files are never written through them, and the installation fails rather than report
// success without them. The same links of root's are followed.
TEST(ExtractPackage, OnlyLinksOfRootOrThisUserAreFollowed) {
    // Handing a link to another uid needs root. As root, the test's user and root are the same
    // account, so only uid 65534 is foreign here.
    if (::geteuid() != 0) GTEST_SKIP() << "giving links away needs root";
    // lchown changes the owner of the link itself, not of the file or folder it points to.
    const auto lchown_to = [](const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; };
    // In text, each '{r}' is replaced by the installation root, and the common ending is appended
    // at the comparison.
    struct Case {
        const char* what;
        ZEntry entry;
        std::string text;     // the failure when the link is another account's; after the root
        const char* written;  // where root's link puts it, below htdocs
    } cases[] = {
        {"a folder on the way",
         {"htdocs/app/x.php", "new"},
         "mkdir {r}/htdocs/app : le lien {r}/htdocs/app",
         "v2/x.php"},
        {"a folder entry", dir("htdocs/app/sub/"), "mkdir {r}/htdocs/app/sub/ : le lien {r}/htdocs/app", "v2/sub"},
        {"the file itself",
         {"htdocs/config.php", "new"},
         "Écriture {r}/htdocs/config.php : le lien {r}/htdocs/config.php",
         "v2/config.php"},
        // Root's link whose target goes on through the other account's: that one counts too.
        {"behind a link of root's",
         {"htdocs/chain/y.php", "new"},
         "mkdir {r}/htdocs/chain : le lien {r}/htdocs/app",
         "v2/y.php"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        write_file(f.inst.htdocs / "v2/config.php", "old");
        // app points to v2 and config.php to v2/config.php. chain points to app, so a path through
        // chain also passes through app.
        fs::create_directory_symlink("v2", f.inst.htdocs / "app");
        fs::create_symlink("v2/config.php", f.inst.htdocs / "config.php");
        fs::create_directory_symlink("app", f.inst.htdocs / "chain");
        // Only app and config.php are handed away. chain stays root's, which is the 'behind a link
        // of root's' case.
        lchown_to(f.inst.htdocs / "app", 65534);
        lchown_to(f.inst.htdocs / "config.php", 65534);
        // An entry before and one after the refused entry show that extraction stops at the
        // refusal and keeps what it had already written.
        make_zip(f.pkg, {{"htdocs/before.php", "b"}, c.entry, {"htdocs/after.php", "a"}});
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        std::string text = c.text;
        // Replaces every '{r}' in the expected text with the installation root's path.
        for (size_t at; (at = text.find("{r}")) != std::string::npos;) text.replace(at, 3, f.inst.root.string());
        EXPECT_EQ(r.error(), text + " appartient à un autre utilisateur");
        EXPECT_EQ(read_file(f.inst.htdocs / "before.php"), "b");  // written before: kept
        EXPECT_FALSE(fs::exists(f.inst.htdocs / "after.php"));
        EXPECT_EQ(read_file(f.inst.htdocs / "v2/config.php"), "old");
        // v2 still holds only config.php: nothing was created through the foreign link.
        EXPECT_EQ(count_entries(f.inst.htdocs / "v2"), 1u);

        // The same links handed back to root are followed, so the same package now succeeds and
        // writes into v2.
        lchown_to(f.inst.htdocs / "app", 0);
        lchown_to(f.inst.htdocs / "config.php", 0);
        r = extract(f.pkg, f.inst);
        ASSERT_TRUE(r) << r.error();
        // The folder case's written path ('v2/sub') must be a folder; file cases must hold the new
        // content.
        if (c.entry.folder) {
            EXPECT_TRUE(fs::is_directory(f.inst.htdocs / c.written));
        } else {
            EXPECT_EQ(read_file(f.inst.htdocs / c.written), "new");
        }
        // The link itself survives; the extraction writes through it and does not replace it with
        // a folder.
        EXPECT_TRUE(fs::is_symlink(f.inst.htdocs / "app"));
        EXPECT_EQ(read_file(f.inst.htdocs / "after.php"), "a");
    }
}

// A link of root's leads only to a folder or a file of root's or the user's: one to another
// account's fails the extraction, and nothing is written there. A link to a file, or to nothing,
// where a folder is needed is refused in words.
TEST(ExtractPackage, TrustedLinksLeadOnlyToWhatIsTheirs) {
    // chown to uid 65534 needs root. The links stay with root, the test's own account.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    struct Case {
        const char* what;
        ZEntry entry;
        std::string text;
    } cases[] = {
        {"a folder of theirs",
         {"htdocs/app/x.php", "new"},
         "mkdir {r}/htdocs/app : {r}/htdocs/theirs, où mène un lien, appartient à un autre utilisateur"},
        {"a file of theirs",
         {"htdocs/config.php", "new"},
         "Écriture {r}/htdocs/config.php : {r}/htdocs/theirs.php, où mène un lien, appartient à un autre utilisateur"},
        {"a file where a folder is needed",
         {"htdocs/lib/x.php", "new"},
         "mkdir {r}/htdocs/lib : {r}/htdocs/lib est un lien vers un fichier, pas vers un dossier"},
        {"nothing where a folder is needed",
         {"htdocs/gone/x.php", "new"},
         "mkdir {r}/htdocs/gone : {r}/htdocs/gone est un lien qui ne mène nulle part, pas un dossier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        fs::create_directories(f.inst.htdocs / "theirs");
        write_file(f.inst.htdocs / "theirs.php", "old");
        write_file(f.inst.htdocs / "file.txt", "old");
        // Only the targets 'theirs' and 'theirs.php' belong to the other account.
        for (const char* p : {"theirs", "theirs.php"}) ASSERT_EQ(::chown((f.inst.htdocs / p).c_str(), 65534, 65534), 0);
        fs::create_directory_symlink("theirs", f.inst.htdocs / "app");
        fs::create_symlink("theirs.php", f.inst.htdocs / "config.php");
        // lib leads to a file and gone to a missing target. Both are refused where a folder is
        // needed, with a text that names the link.
        fs::create_symlink("file.txt", f.inst.htdocs / "lib");
        fs::create_symlink("missing", f.inst.htdocs / "gone");
        make_zip(f.pkg, {{"htdocs/before.php", "b"}, c.entry});
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        std::string text = c.text;
        for (size_t at; (at = text.find("{r}")) != std::string::npos;) text.replace(at, 3, f.inst.root.string());
        EXPECT_EQ(r.error(), text);
        // Nothing was created inside the foreign folder, no file was overwritten, and 'missing'
        // was not created by following gone.
        EXPECT_TRUE(fs::is_empty(f.inst.htdocs / "theirs"));
        EXPECT_EQ(read_file(f.inst.htdocs / "theirs.php"), "old");
        EXPECT_EQ(read_file(f.inst.htdocs / "file.txt"), "old");
        EXPECT_FALSE(fs::exists(f.inst.htdocs / "missing"));
    }
}

// The application's folder swapped for a link out of the installation while the package is
// written, again and again: every file lands in the folder that was checked, none outside.
TEST(ExtractPackage, AFolderSwappedForALinkLeadsNowhereElse) {
    Fixture f;
    fs::create_directories(f.inst.htdocs / "app");
    fs::create_directories(f.t / "outside");
    fs::create_directory_symlink(f.t / "outside", f.inst.htdocs / "swap");
    std::vector<ZEntry> entries;
    // 500 entries give the swapper many chances to exchange the folder while files are written
    // into it.
    for (int i = 0; i < 500; ++i) entries.push_back({"htdocs/app/f" + std::to_string(i) + ".php", "x"});
    make_zip(f.pkg, entries);
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps app and swap in one step. At any moment, app is either the real folder
    // or the link to outside.
    std::thread swapper([&] {
        const std::string a = (f.inst.htdocs / "app").string(), b = (f.inst.htdocs / "swap").string();
        while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    auto r = extract(f.pkg, f.inst);
    done = true;
    swapper.join();
    // The test requires success whatever state each file's write met.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(count_entries(f.t / "outside"), 0u);
    // With the folder back in place, the same package fills it.
    if (fs::is_symlink(f.inst.htdocs / "app")) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (f.inst.htdocs / "app").c_str(), AT_FDCWD, (f.inst.htdocs / "swap").c_str(),
                              RENAME_EXCHANGE),
                  0);
    }
    ASSERT_TRUE(extract(f.pkg, f.inst));
    // All 500 files now land in app, and the outside folder stays empty.
    EXPECT_EQ(count_entries(f.inst.htdocs / "app"), entries.size());
    EXPECT_EQ(count_entries(f.t / "outside"), 0u);
}

TEST(ExtractPackage, ApplicationFolderLinkedElsewhere) {
    // An installation whose htdocs lives on another disk still receives an htdocs/ package.
    Fixture f;
    fs::create_directories(f.inst.root);
    write_file(f.t / "disk/htdocs/index.php", "old");
    // htdocs itself is an absolute link to a folder outside the installation, and extraction
    // writes through it.
    fs::create_directory_symlink(f.t / "disk/htdocs", f.inst.htdocs);
    make_zip(f.pkg, {{"htdocs/index.php", "new"}});
    ASSERT_TRUE(extract(f.pkg, f.inst));
    EXPECT_EQ(read_file(f.t / "disk/htdocs/index.php"), "new");
}

TEST(ExtractPackage, Failures) {
    // Plain text and an empty file both fail while reading the archive, with the same libzip text.
    for (const std::string junk : {"not a zip at all, just text", ""}) {
        Fixture f;
        write_file(f.pkg, junk);
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Lecture archive : invalid Zip archive: Not a zip archive");
    }
    {
        // An encrypted entry while the root is chosen, then during the extraction.
        Fixture f;
        // Every entry is under 'htdocs/', so the failure comes while the root is chosen, and its
        // text has no entry index.
        make_zip(f.pkg, {{"htdocs/a.php", "a", false, ZIP_CM_DEFLATE, true}});
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Entrée zip : unsupported Zip archive: Password required to decrypt file");
        // Here the root is chosen first and a.php is written; then b.php, entry #1 counting from
        // zero, fails.
        make_zip(f.pkg, {{"a.php", "a"}, {"b.php", "b", false, ZIP_CM_DEFLATE, true}});
        r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Entrée zip #1 : unsupported Zip archive: Password required to decrypt file");
        EXPECT_EQ(read_file(f.inst.htdocs / "a.php"), "a");
    }
    // Runs only when this libzip can write bzip2 entries; the extraction must then refuse the
    // entry.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
        Fixture f;
        make_zip(f.pkg, {{"a.php", "a", false, ZIP_CM_BZIP2}});
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Entrée zip : unsupported Zip archive: Compression method not supported");
    }
    {
        // A folder entry where the installation has a file, a file entry below a file.
        Fixture f;
        write_file(f.inst.htdocs / "app", "a file");
        // A folder entry meets the file 'app' and fails in mkdir.
        make_zip(f.pkg, {dir("app/")});
        auto r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "mkdir " + (f.inst.htdocs / "app/").string() + " : Not a directory");
        // The backslashes make 'app' and 'app/x' folders on the way. mkdir of app/x fails because
        // app is a file.
        make_zip(f.pkg, {{"app\\x\\y.php", "y"}});
        r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "mkdir " + (f.inst.htdocs / "app/x").string() + " : Not a directory");
        fs::remove(f.inst.htdocs / "app");
        // A folder where a file entry goes: the write fails.
        fs::create_directories(f.inst.htdocs / "dir.php");
        make_zip(f.pkg, {{"dir.php", "y"}});
        r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Écriture " + (f.inst.htdocs / "dir.php").string() + " : Is a directory");
        // A FIFO in a file's place is neither waited on nor written.
        ASSERT_EQ(::mkfifo((f.inst.htdocs / "pipe.php").c_str(), 0666), 0);
        make_zip(f.pkg, {{"pipe.php", "y"}});
        r = extract(f.pkg, f.inst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Écriture " + (f.inst.htdocs / "pipe.php").string() +
                                 " : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)");
    }
}

TEST(ExtractPackage, DamagedContent) {
    Fixture f;
    const std::string content = "<?php echo 'payload with a recognisable body';";
    // Stored uncompressed, so the recognisable text appears as-is in the archive's bytes.
    make_zip(f.pkg, {{"htdocs/a.php", content, false, ZIP_CM_STORE}, {"htdocs/b.php", "b"}});
    // Change one byte of the stored content: the CRC-32 no longer matches.
    std::string bytes = read_file(f.pkg);
    const auto at = bytes.find("recognisable");
    ASSERT_NE(at, std::string::npos);
    // Changes one byte of a.php's stored data, so its computed CRC-32 no longer matches the
    // recorded one.
    bytes[at] = 'R';
    write_file(f.pkg, bytes);
    auto r = extract(f.pkg, f.inst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Copie " + (f.inst.htdocs / "a.php").string() + " : Invalid checksum");
    EXPECT_EQ(read_file(f.inst.htdocs / "a.php").size(), content.size());  // written in full first
    // b.php comes after the failing entry, so it is never written.
    EXPECT_FALSE(fs::exists(f.inst.htdocs / "b.php"));
}

// The package is checked and extracted through one open descriptor: a file put in its place after
// the check is not what gets installed.
TEST(ExtractPackage, WhatWasCheckedIsWhatIsInstalled) {
    Fixture f;
    make_zip(f.pkg, {{"htdocs/index.php", "checked"}});
    // The descriptor a caller would hash before installing; it is kept open across the rename
    // below.
    const file::UniqueFd fd(::open(f.pkg.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    ASSERT_TRUE(fd);
    auto digest = install::hash_fd_sha256(fd.get());
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, digest_of(f.pkg));

    make_zip(f.t / "swap.zip", {{"htdocs/index.php", "swapped"}});
    // The rename replaces the path with a new file. fd still refers to the file opened before.
    fs::rename(f.t / "swap.zip", f.pkg);
    ASSERT_NE(digest_of(f.pkg), *digest);
    // Hashing has already read this descriptor through to the end, yet extraction must install the
    // whole checked archive from it.
    ASSERT_TRUE(install::extract_package_fd(fd.get(), f.inst));
    EXPECT_EQ(read_file(f.inst.htdocs / "index.php"), "checked");
    // The caller's descriptor stays usable.
    EXPECT_EQ(install::hash_fd_sha256(fd.get()).value(), *digest);
}
