#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "util/fd.hpp"
#include "support/temp_dir.hpp"
#include "updater/install/file_ops.hpp"

using namespace orvalis;
using namespace test_support;

namespace {

// Every saved path put back, in the order a run puts them back.
Result<void> restore_preserved_paths(const std::filesystem::path& htdocs, const std::filesystem::path& preservation) {
    for (const auto rel : install::RESTORE_ORDER) {
        if (auto r = install::restore_preserved_path(htdocs, preservation, rel); !r) return fail(r.error());
    }
    return {};
}

}  // namespace

namespace {

// The temporary folder as an installation holds it: checked along its path, and open.
platform::PrivateFolder checked(const fs::path& temp) {
    auto r = platform::private_temp_dir(temp);
    if (!r) {
        ADD_FAILURE() << r.error();
        return {temp, {}};
    }
    return std::move(*r);
}

}  // namespace

TEST(InstallFolders, VersionIsOneNameComponent) {
    TempDir t;
    const auto temp = checked(t.path);
    struct Case {
        std::string version, work_name;
    } cases[] = {
        {"2.4.1", "orvalis-update-v2.4.1"},
        {"2.4\\1/x:y", "orvalis-update-v2.4_1_x_y"},
        {"../..", "orvalis-update-v.._.."},
    };
    for (const auto& c : cases) {
        const auto work = install::make_work_folder_path(t.path, c.version);
        EXPECT_EQ(work, t.path / c.work_name) << c.version;
        EXPECT_FALSE(fs::exists(work));

        auto backup = install::create_update_backup_folder(temp, c.version);
        ASSERT_TRUE(backup) << backup.error();
        EXPECT_EQ(backup->parent_path(), t.path);
        EXPECT_TRUE(fs::is_directory(*backup));
        const std::string prefix = "orvalis-backup-v" + install::version_component(c.version) + "-";
        const std::string name = backup->filename().string();
        ASSERT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(std::regex_match(name.substr(prefix.size()), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")))
            << name;
        // A run in the same second gets a folder of its own: its backup and copies replace nothing.
        auto again = install::create_update_backup_folder(temp, c.version);
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(*again, *backup);
        EXPECT_EQ(again->parent_path(), t.path);
        EXPECT_TRUE(fs::is_directory(*again));
        EXPECT_EQ(fs::status(*again).permissions(), fs::perms::owner_all);
    }
}

TEST(InstallFolders, BackupFolderFailure) {
    TempDir t;
    write_file(t / "file", "x");
    auto r = platform::private_temp_dir(t / "file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
    // A temporary folder removed since it was checked: nothing is made elsewhere in its place.
    const auto temp = checked(t / "tmp");
    fs::remove(t / "tmp");
    auto backup = install::create_update_backup_folder(temp, "1.0");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error(), "No such file or directory");
    auto work = install::create_work_folder(temp, "1.0");
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(t / "tmp"));
}

// The work folder held since it was made is kept while its name leads to it; gone, it is made
// again, and a link put in its place is refused, not followed.
TEST(InstallFolders, WorkFolderKeptOrMadeAgain) {
    TempDir t;
    const auto temp = checked(t / "tmp");
    const fs::path work = install::make_work_folder_path(temp.path, "1.0");
    const auto same = [](const file::UniqueFd& a, const fs::path& b) {
        struct stat x {
        }, y{};
        return ::fstat(a.get(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino;
    };
    auto made = install::create_work_folder(temp, "1.0");
    ASSERT_TRUE(made) << made.error();
    auto kept = install::keep_work_folder(temp, "1.0", std::move(*made));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(same(*kept, work));

    fs::rename(work, t / "tmp" / "moved");
    auto again = install::keep_work_folder(temp, "1.0", std::move(*kept));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(same(*again, work));
    EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);

    fs::remove(work);
    fs::create_directories(t / "mine");
    fs::create_directory_symlink(t / "mine", work);
    auto linked = install::keep_work_folder(temp, "1.0", std::move(*again));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), work.string() + " est un lien, pas un dossier privé");
    EXPECT_TRUE(fs::is_empty(t / "mine"));
}

TEST(CopyTree, CopiesRecursivelyReplacingAndKeeping) {
    TempDir t;
    write_file(t / "src/a.txt", "new a");
    write_file(t / "src/sub/deep/b.bin", std::string("\0\1\2", 3));
    fs::create_directories(t / "src/empty");
    write_file(t / "dst/a.txt", "old a");
    write_file(t / "dst/keep.txt", "kept");

    ASSERT_TRUE(install::copy_tree(t / "src", t / "dst"));
    EXPECT_EQ(read_file(t / "dst/a.txt"), "new a");
    EXPECT_EQ(read_file(t / "dst/sub/deep/b.bin"), std::string("\0\1\2", 3));
    EXPECT_TRUE(fs::is_directory(t / "dst/empty"));
    EXPECT_EQ(read_file(t / "dst/keep.txt"), "kept");

    // A single file is copied to the destination path itself.
    ASSERT_TRUE(install::copy_tree(t / "src/a.txt", t / "single.txt"));
    EXPECT_EQ(read_file(t / "single.txt"), "new a");
}

TEST(CopyTree, Failures) {
    TempDir t;
    // A missing source: the destination folder is made, then the listing fails.
    auto r = install::copy_tree(t / "missing", t / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Lecture " + (t / "missing").string() + " : No such file or directory");
    EXPECT_TRUE(fs::is_directory(t / "out"));

    write_file(t / "f.txt", "x");
    r = install::copy_tree(t / "f.txt", t / "no/such/dir/f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Copie " + (t / "f.txt").string() + " → " + (t / "no/such/dir/f.txt").string() +
                             " : No such file or directory");

    write_file(t / "blocker", "x");
    write_file(t / "tree/a", "a");
    r = install::copy_tree(t / "tree", t / "blocker/tree");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Création " + (t / "blocker/tree").string() + " : Not a directory");
}

namespace {

// An application folder with the practice's own files (no logo).
void make_practice_files(const fs::path& htdocs) {
    write_file(htdocs / "app/model/connect.php", "<?php define('DBNAME', 'cabinet');\n");
    write_file(htdocs / "documents/ordonnance.pdf", "pdf");
    write_file(htdocs / "documents/2024/scan.png", "png");
    write_file(htdocs / "index.php", "old index");
}

}  // namespace

TEST(PreservedPaths, RoundTripOverAnExtractedPackage) {
    TempDir t;
    const auto htdocs = t / "orvalis/htdocs";
    const auto keep = t / "backup/preserves";
    make_practice_files(htdocs);

    ASSERT_TRUE(install::preserve_paths(htdocs, keep));
    EXPECT_EQ(read_file(keep / "app/model/connect.php"), "<?php define('DBNAME', 'cabinet');\n");
    EXPECT_EQ(read_file(keep / "documents/2024/scan.png"), "png");
    EXPECT_FALSE(fs::exists(keep / "logo"));

    // What a package may do: its own documents, a folder where connect.php was, a logo.
    write_file(htdocs / "documents/from_package.txt", "pkg");
    fs::remove(htdocs / "app/model/connect.php");
    write_file(htdocs / "app/model/connect.php/inner.txt", "pkg");
    write_file(htdocs / "logo/logo.png", "package logo");
    write_file(htdocs / "index.php", "new index");

    ASSERT_TRUE(restore_preserved_paths(htdocs, keep));
    EXPECT_EQ(read_file(htdocs / "app/model/connect.php"), "<?php define('DBNAME', 'cabinet');\n");
    EXPECT_FALSE(fs::exists(htdocs / "documents/from_package.txt"));
    EXPECT_EQ(read_file(htdocs / "documents/ordonnance.pdf"), "pdf");
    EXPECT_EQ(read_file(htdocs / "documents/2024/scan.png"), "png");
    EXPECT_EQ(read_file(htdocs / "logo/logo.png"), "package logo");  // nothing saved: left as is
    EXPECT_EQ(read_file(htdocs / "index.php"), "new index");
}

TEST(PreservedPaths, EmptyFolderAndLinkedFolder) {
    TempDir t;
    const auto htdocs = t / "htdocs";
    const auto keep = t / "preserves";
    fs::create_directories(htdocs / "logo");
    write_file(t / "elsewhere/doc.txt", "practice data");
    fs::create_directory_symlink(t / "elsewhere", htdocs / "documents");

    ASSERT_TRUE(install::preserve_paths(htdocs, keep));
    EXPECT_TRUE(fs::is_directory(keep / "logo"));
    EXPECT_EQ(read_file(keep / "documents/doc.txt"), "practice data");

    write_file(htdocs / "logo/package.png", "pkg");
    fs::create_directories(keep / "app/model");
    write_file(keep / "app/model/connect.php", "saved");
    fs::create_directories(htdocs / "app/model");
    fs::create_symlink(t / "gone", htdocs / "app/model/connect.php");  // a dangling link
    ASSERT_TRUE(restore_preserved_paths(htdocs, keep));
    EXPECT_TRUE(fs::is_directory(htdocs / "logo"));
    EXPECT_TRUE(fs::is_empty(htdocs / "logo"));
    // The link is replaced by the copy; the folder it pointed to is not emptied.
    EXPECT_FALSE(fs::is_symlink(htdocs / "documents"));
    EXPECT_EQ(read_file(htdocs / "documents/doc.txt"), "practice data");
    EXPECT_EQ(read_file(t / "elsewhere/doc.txt"), "practice data");
    EXPECT_FALSE(fs::is_symlink(htdocs / "app/model/connect.php"));
    EXPECT_EQ(read_file(htdocs / "app/model/connect.php"), "saved");
}

TEST(PreservedPaths, Failures) {
    TempDir t;
    write_file(t / "file", "x");
    make_practice_files(t / "htdocs");
    auto r = install::preserve_paths(t / "htdocs", t / "file/preserves");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Création dossier de préservation : Not a directory");

    // The application folder's parent of connect.php is a file: its folder cannot be made.
    write_file(t / "keep/app/model/connect.php", "saved");
    write_file(t / "htdocs2/app", "a file where a folder should be");
    auto restored = restore_preserved_paths(t / "htdocs2", t / "keep");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Création " + (t / "htdocs2/app/model").string() + " : Not a directory");
}

TEST(HashFile, Sha256) {
    TempDir t;
    struct Case {
        std::string data, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const auto hash_of = [](const fs::path& p) {
        const file::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << p;
        return install::hash_fd_sha256(fd.get());
    };
    for (const auto& c : cases) {
        write_file(t / "f", c.data);
        auto r = hash_of(t / "f");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.digest) << c.data.size();
    }
    auto dir = hash_of(t.path);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Calcul SHA : Is a directory");
}

// The folders are made only inside a temporary folder private to the user: a shared one (like
// /tmp), a link or another account's folder is refused before anything is written in it.
TEST(InstallFolders, OnlyInsideAPrivateTemporaryFolder) {
    TempDir t;
    // Missing: made 0700 with its parents, and so are the folders inside it.
    const fs::path fresh = t / "cache/com.orvalis.manager/tmp";
    const auto temp = checked(fresh);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
    auto made = install::create_update_backup_folder(temp, "1.0");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
    const fs::path work = install::make_work_folder_path(fresh, "1.0");
    ASSERT_TRUE(install::create_work_folder(temp, "1.0"));
    EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);
    ASSERT_TRUE(install::create_work_folder(temp, "1.0"));  // an existing folder is used

    // A link in place of the work folder, even into the user's own files, is not followed.
    fs::create_directories(t / "mine");
    const fs::path linked = install::make_work_folder_path(fresh, "2.0");
    fs::create_directory_symlink(t / "mine", linked);
    auto through_link = install::create_work_folder(temp, "2.0");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), linked.string() + " est un lien, pas un dossier privé");

    // One of the user's that others could use is made private again.
    const fs::path open_one = install::make_work_folder_path(fresh, "4.0");
    fs::create_directories(open_one);
    fs::permissions(open_one, fs::perms::all);
    ASSERT_TRUE(install::create_work_folder(temp, "4.0"));
    EXPECT_EQ(fs::status(open_one).permissions(), fs::perms::owner_all);

    fs::create_directories(t / "shared");
    fs::permissions(t / "shared", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(t / "group");
    fs::permissions(t / "group", fs::perms::owner_all | fs::perms::group_all);
    fs::create_directories(t / "target");
    fs::permissions(t / "target", fs::perms::owner_all);
    fs::create_directory_symlink(t / "target", t / "link");
    struct Case {
        fs::path temp;
        std::string why;
    } cases[] = {
        {t / "shared", " est modifiable par d'autres utilisateurs"},
        {t / "group", " est modifiable par d'autres utilisateurs"},
        {t / "link", " est un lien, pas un dossier privé"},
    };
    for (const auto& c : cases) {
        // The installation's check of its temporary folder, before any folder is made in it.
        auto r = platform::private_temp_dir(c.temp);
        ASSERT_FALSE(r) << c.temp;
        EXPECT_EQ(r.error(), c.temp.string() + c.why);
        EXPECT_TRUE(fs::is_empty(c.temp));
    }
    if (::geteuid() == 0) {
        // Another account's folder in place of the work folder is not used.
        const fs::path taken = install::make_work_folder_path(fresh, "3.0");
        fs::create_directories(taken);
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
        auto w = install::create_work_folder(temp, "3.0");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), taken.string() + " appartient à un autre utilisateur");

        fs::create_directories(t / "theirs");
        fs::permissions(t / "theirs", fs::perms::owner_all);
        ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
        auto r = platform::private_temp_dir(t / "theirs");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (t / "theirs").string() + " appartient à un autre utilisateur");
        EXPECT_TRUE(fs::is_empty(t / "theirs"));
    }
}

// Every folder made for the preserved copies is private, and one swapped for a link or another
// account's is refused, not followed.
TEST(PreservedPaths, FoldersMadeArePrivateAndNeverFollowed) {
    TempDir t;
    const auto htdocs = t / "htdocs";
    make_practice_files(htdocs);
    ASSERT_TRUE(install::preserve_paths(htdocs, t / "backup/preserves"));
    for (const char* dir : {"backup", "backup/preserves", "backup/preserves/app", "backup/preserves/app/model",
                            "backup/preserves/documents", "backup/preserves/documents/2024"})
        EXPECT_EQ(fs::status(t / dir).permissions(), fs::perms::owner_all) << dir;

    fs::create_directories(t / "elsewhere");
    struct Case {
        const char* keep;    // the preservation folder
        const char* linked;  // the folder in it that is a link to elsewhere
        std::string prefix;  // the text before the description
    } cases[] = {
        {"k1", "k1", "Création dossier de préservation : "},
        {"k2", "k2/documents", "Création " + (t / "k2/documents").string() + " : "},
        {"k3", "k3/app/model", "Création " + (t / "k3/app/model").string() + " : "},
        {"k4", "k4/documents/2024", "Création " + (t / "k4/documents/2024").string() + " : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linked);
        fs::create_directories((t / c.linked).parent_path());
        fs::create_directory_symlink(t / "elsewhere", t / c.linked);
        auto r = install::preserve_paths(htdocs, t / c.keep);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.prefix + (t / c.linked).string() + " est un lien, pas un dossier privé");
        EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
    }
    if (::geteuid() == 0) {
        fs::create_directories(t / "k5/app");
        ASSERT_EQ(::chown((t / "k5/app").c_str(), 65534, 65534), 0);
        auto r = install::preserve_paths(htdocs, t / "k5");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Création " + (t / "k5/app/model").string() + " : " + (t / "k5/app").string() +
                                 " appartient à un autre utilisateur");
        EXPECT_TRUE(fs::is_empty(t / "k5/app"));
    }
}

namespace {

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (std::uint64_t off = 0;;) {
        auto n = file::pread_full(fd, buf, sizeof buf, off);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
        off += *n;
    }
}

}  // namespace

// A run's file is reached only through the run's descriptor while the run uses it, whatever else
// writes in its folder; when it is closed it takes its name, replacing what was there.
TEST(RunFile, OnlyTheRunReachesItThenItTakesItsName) {
    for (const bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "without a name" : "with a hidden name");
        TempDir t;
        file::UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        write_file(t / "package.zip", "an earlier run's package");
        write_file(t / "victim.txt", "the user's file");
        fs::create_symlink(t / "victim.txt", t / "migration.sql");
        {
            auto package = install::RunFile::create(dir.get(), "package.zip", anonymous);
            ASSERT_TRUE(package) << package.error();
            ASSERT_TRUE(file::write_all(package->fd(), "checked bytes"));
            auto script = install::write_run_file(dir.get(), "migration.sql", "downloaded SQL");
            ASSERT_TRUE(script) << script.error();
            // No name in the folder but those that were there (and the hidden one of its own).
            EXPECT_EQ(count_entries(t.path), anonymous ? 3u : 4u);

            // Another writer rewrites the files that carry the names meanwhile.
            write_file(t / "package.zip", "other bytes");
            fs::remove(t / "migration.sql");
            write_file(t / "migration.sql", "other SQL");
            EXPECT_EQ(read_fd(package->fd()), "checked bytes");
            EXPECT_EQ(read_file(package->reading_path()), "checked bytes");
            EXPECT_EQ(read_file(script->reading_path()), "downloaded SQL");
        }
        EXPECT_EQ(read_file(t / "package.zip"), "checked bytes");
        EXPECT_FALSE(fs::is_symlink(t / "migration.sql"));
        EXPECT_EQ(read_file(t / "migration.sql"), "downloaded SQL");
        EXPECT_EQ(read_file(t / "victim.txt"), "the user's file");
        EXPECT_EQ(count_entries(t.path), 3u);
    }
}

// A version long enough that the suffix of a second run in the same second would pass the
// file-name limit still gets folders of its own, and two such versions get two.
TEST(InstallFolders, VeryLongVersions) {
    TempDir t;
    const std::string base(230, 'v');
    const std::string accented = std::string(202, 'x') + "é" + std::string(60, 'y');
    const auto temp = checked(t.path);
    for (const auto& version : {base + "1", base + "2", accented}) {
        SCOPED_TRACE(version.size());
        auto first = install::create_update_backup_folder(temp, version);
        ASSERT_TRUE(first) << first.error();
        auto second = install::create_update_backup_folder(temp, version);
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(*first, *second);
        EXPECT_LE(second->filename().native().size(), 255u);
        const auto work = install::make_work_folder_path(t.path, version);
        EXPECT_LE(work.filename().native().size(), 255u);
        ASSERT_TRUE(install::create_work_folder(temp, version));
    }
    // Cut at a character boundary, the rest told apart by the digest.
    const auto a = install::make_work_folder_path(t.path, base + "1").filename().string();
    const auto b = install::make_work_folder_path(t.path, base + "2").filename().string();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, a.size() - 16), b.substr(0, b.size() - 16));
    const auto c = install::version_component(accented, 220);
    EXPECT_EQ(c.size(), 219u) << c;  // the two bytes of "é" are not split
    EXPECT_EQ(c.substr(0, 203), std::string(202, 'x') + "~");
    EXPECT_EQ(install::version_component("2.4.1", 10), "2.4.1");
}

namespace {

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

// Another account's link inside htdocs is saved and put back as the link it is; the file behind
// it is never copied. A link of the user's is followed as before.
TEST(PreservedPaths, AnotherAccountsLinkStaysALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
    TempDir t;
    const auto htdocs = t / "htdocs";
    make_practice_files(htdocs);
    write_file(t / "secret.txt", "root only");
    write_file(t / "mine.txt", "the user's own");
    fs::create_symlink(t / "secret.txt", htdocs / "documents/theirs.txt");
    ASSERT_EQ(::lchown((htdocs / "documents/theirs.txt").c_str(), 65534, 65534), 0);
    fs::create_symlink(t / "mine.txt", htdocs / "documents/mine.txt");
    fs::create_directories(t / "their-logos");
    write_file(t / "their-logos/logo.png", "theirs");
    fs::create_directory_symlink(t / "their-logos", htdocs / "logo");
    ASSERT_EQ(::lchown((htdocs / "logo").c_str(), 65534, 65534), 0);

    const auto keep = t / "backup/preserves";
    auto saved = install::preserve_paths(htdocs, keep);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (std::vector<std::string>{"app/model/connect.php", "documents", "logo"}));
    EXPECT_EQ(fs::read_symlink(keep / "documents/theirs.txt"), t / "secret.txt");
    EXPECT_EQ(fs::read_symlink(keep / "logo"), t / "their-logos");
    EXPECT_FALSE(fs::is_symlink(keep / "documents/mine.txt"));
    EXPECT_EQ(read_file(keep / "documents/mine.txt"), "the user's own");

    // The package replaces them; the restoration puts the links back as links.
    fs::remove_all(htdocs / "documents");
    fs::remove(htdocs / "logo");
    write_file(htdocs / "documents/modele.txt", "pkg");
    write_file(htdocs / "logo/logo.png", "pkg");
    ASSERT_TRUE(restore_preserved_paths(htdocs, keep));
    EXPECT_EQ(fs::read_symlink(htdocs / "documents/theirs.txt"), t / "secret.txt");
    EXPECT_EQ(fs::read_symlink(htdocs / "logo"), t / "their-logos");
    EXPECT_EQ(read_file(htdocs / "documents/mine.txt"), "the user's own");
    EXPECT_FALSE(fs::exists(htdocs / "documents/modele.txt"));
    EXPECT_EQ(read_file(t / "their-logos/logo.png"), "theirs");
    EXPECT_EQ(read_file(t / "secret.txt"), "root only");
}

// The restoration never goes through another account's link on the way to a path: nothing is
// written where it leads.
TEST(PreservedPaths, RestorationFollowsNoLinkOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
    TempDir t;
    const auto htdocs = t / "htdocs";
    write_file(t / "keep/app/model/connect.php", "saved");
    fs::create_directories(t / "elsewhere/model");
    fs::create_directories(htdocs);
    fs::create_directory_symlink(t / "elsewhere", htdocs / "app");
    ASSERT_EQ(::lchown((htdocs / "app").c_str(), 65534, 65534), 0);
    auto r = restore_preserved_paths(htdocs, t / "keep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Création " + (htdocs / "app/model").string() + " : le lien " + (htdocs / "app").string() +
                             " appartient à un autre utilisateur");
    EXPECT_TRUE(fs::is_empty(t / "elsewhere/model"));
}

// Each path is built beside its place and renamed in: what a cut restoration left there goes,
// the replaced version goes, another account's look-alike stays, and no set-id bit is copied.
TEST(PreservedPaths, BuiltBesideThenRenamedIn) {
    TempDir t;
    const auto htdocs = t / "htdocs";
    make_practice_files(htdocs);
    ASSERT_EQ(::chmod((htdocs / "documents/ordonnance.pdf").c_str(), 06755), 0);
    const auto keep = t / "preserves";
    ASSERT_TRUE(install::preserve_paths(htdocs, keep));
    EXPECT_EQ(lstat_of(keep / "documents/ordonnance.pdf").st_mode & 07777, 0755u);

    const std::string prefix(install::RESTORE_SIBLING_PREFIX);
    write_file(htdocs / (prefix + "documents.0123456789abcdef/half.txt"), "cut");
    write_file(htdocs / "app/model" / (prefix + "connect.php.0000000000000000"), "cut");
    write_file(htdocs / (prefix + "documents.theirs/x"), "theirs");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((htdocs / (prefix + "documents.theirs")).c_str(), 65534, 65534), 0);
    }
    const auto inode_before = lstat_of(htdocs / "documents").st_ino;

    ASSERT_TRUE(restore_preserved_paths(htdocs, keep));
    EXPECT_NE(lstat_of(htdocs / "documents").st_ino, inode_before);
    EXPECT_EQ(read_file(htdocs / "documents/2024/scan.png"), "png");
    EXPECT_EQ(lstat_of(htdocs / "documents/ordonnance.pdf").st_mode & 07777, 0755u);
    std::vector<std::string> left;
    for (const auto& dir : {htdocs, htdocs / "app/model"})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(prefix)) left.push_back(e.path().filename().string());
    if (::geteuid() == 0)
        EXPECT_EQ(left, std::vector<std::string>{prefix + "documents.theirs"});
    else
        EXPECT_TRUE(left.empty());
}

// Where the file system cannot exchange two names, a file or link replaces the old one in one
// rename, and a folder takes two; either way the old version goes.
TEST(PreservedPaths, RenameIntoPlaceWithoutExchange) {
    TempDir t;
    file::UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Case {
        const char* old_kind;
        const char* new_kind;
    } cases[] = {{"dir", "dir"}, {"file", "dir"}, {"dir", "file"}, {"file", "file"}, {"none", "dir"}};
    for (const bool exchange : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.old_kind) + " replaced by " + c.new_kind + (exchange ? "" : ", no exchange"));
            fs::remove_all(t / "p");
            fs::remove_all(t / "built");
            if (std::string_view(c.old_kind) == "dir") write_file(t / "p/old.txt", "old");
            if (std::string_view(c.old_kind) == "file") write_file(t / "p", "old");
            if (std::string_view(c.new_kind) == "dir") write_file(t / "built/new.txt", "new");
            if (std::string_view(c.new_kind) == "file") write_file(t / "built", "new");
            auto r = install::rename_into_place(dir.get(), "built", "p", exchange);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(std::string_view(c.new_kind) == "dir" ? t / "p/new.txt" : t / "p"), "new");
            EXPECT_EQ(count_entries(t.path), 1u);
        }
    }
}

// The hidden files of killed runs go from the work folder; a live run's, another account's and
// other names stay.
TEST(RunFile, KilledRunsHiddenFilesGo) {
    TempDir t;
    file::UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    write_file(t / ".package.zip.4242-0badcafe", "a killed run's package");
    write_file(t / ".migration.sql.17-deadbeef", "a killed run's migration");
    write_file(t / ".package.zip.keep", "not a run's name");
    write_file(t / "package.zip", "the last run's package");
    if (::geteuid() == 0) {
        write_file(t / ".package.zip.99-00000000", "another account's");
        ASSERT_EQ(::chown((t / ".package.zip.99-00000000").c_str(), 65534, 65534), 0);
    }
    auto live = install::RunFile::create(dir.get(), "package.zip", false);
    ASSERT_TRUE(live) << live.error();
    install::remove_dead_run_files(dir.get());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{".package.zip.keep", "package.zip"};
    if (::geteuid() == 0) expected.insert(expected.begin() + 1, ".package.zip.99-00000000");
    EXPECT_EQ(names.size(), expected.size() + 1);  // the live run's hidden file
    for (const auto& e : expected) EXPECT_NE(std::find(names.begin(), names.end(), e), names.end()) << e;
    EXPECT_FALSE(fs::exists(t / ".package.zip.4242-0badcafe"));
    EXPECT_FALSE(fs::exists(t / ".migration.sql.17-deadbeef"));
}

// A folder of the user's that others could use is made private again on the way.
TEST(InstallFolders, ExistingFoldersAreMadePrivate) {
    TempDir t;
    fs::create_directories(t / "keep/documents");
    fs::permissions(t / "keep/documents", fs::perms::all);
    ASSERT_TRUE(install::make_private_dirs(t / "keep/documents/2024", t / "keep"));
    EXPECT_EQ(fs::status(t / "keep/documents").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(t / "keep/documents/2024").permissions(), fs::perms::owner_all);
}

// Another account's entries are theirs to remove: the replaced version, or a leftover, that holds
// one keeps it and stays under its hidden name; everything of ours in it goes, and the sweeps
// after that find nothing more of ours there.
TEST(PreservedPaths, AnotherAccountsEntriesAreKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    const std::string prefix = std::string(install::RESTORE_SIBLING_PREFIX) + "p.";
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchanged" : "two renames");
        TempDir t;
        file::UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        write_file(t / "p/ours.txt", "old");
        write_file(t / "p/sub/ours.txt", "old");
        write_file(t / "p/sub/theirs.txt", "an upload of the web server's");
        ASSERT_EQ(::chown((t / "p/sub/theirs.txt").c_str(), 65534, 65534), 0);
        fs::create_symlink("elsewhere", t / "p/their-link");
        ASSERT_EQ(::lchown((t / "p/their-link").c_str(), 65534, 65534), 0);
        const std::string built = prefix + "0123456789abcdef";
        write_file(t / built / "new.txt", "new");
        auto r = install::rename_into_place(dir.get(), built, "p", exchange);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(t / "p/new.txt"), "new");
        EXPECT_EQ(count_entries(t / "p"), 1u);
        const auto left = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(t.path))
                if (!e.path().lexically_relative(t.path).string().starts_with("p"))
                    names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto kept = left();
        ASSERT_EQ(kept.size(), 4u);  // the leftover, its "sub", their file and their link
        EXPECT_EQ(read_file(t / kept[0] / "sub/theirs.txt"), "an upload of the web server's");
        EXPECT_TRUE(fs::is_symlink(t / kept[0] / "their-link"));
        install::remove_leftovers(dir.get(), prefix);
        EXPECT_EQ(left(), kept);
    }
}

// The hidden files of killed runs go from the work folder of every version that is this user's,
// not only from the one a run uses; a live run's stay, and so does another account's folder.
TEST(RunFile, KilledRunsHiddenFilesGoFromEveryWorkFolder) {
    TempDir t;
    const auto temp = t / "tmp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::owner_all);
    const auto older = install::make_work_folder_path(temp, "1.0");
    fs::create_directories(older);
    write_file(older / ".package.zip.4242-0badcafe", "a killed run's package");
    file::UniqueFd older_fd(::open(older.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto live = install::RunFile::create(older_fd.get(), "package.zip", false);
    ASSERT_TRUE(live) << live.error();
    const auto theirs = install::make_work_folder_path(temp, "9.0");
    write_file(theirs / ".package.zip.17-deadbeef", "in a folder of another account's");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(install::create_work_folder(checked(temp), "2.0"));
    EXPECT_FALSE(fs::exists(older / ".package.zip.4242-0badcafe"));
    EXPECT_EQ(count_entries(older), 1u);  // the live run's hidden file
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(theirs / ".package.zip.17-deadbeef"));
    }
}

// A link of root's or the user's is followed only as far as its way goes through links of theirs,
// to something of theirs: otherwise it is kept as the link it is, and nothing behind it is copied.
TEST(PreservedPaths, ATrustedLinkIsFollowedOnlyThroughTrustedLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
    TempDir t;
    const auto htdocs = t / "htdocs";
    make_practice_files(htdocs);
    write_file(t / "private/secret.txt", "root only");
    fs::permissions(t / "private", fs::perms::owner_all);
    fs::create_directories(t / "other");
    fs::create_directory_symlink(t / "private", t / "other/next");
    ASSERT_EQ(::lchown((t / "other/next").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(t / "other/next", htdocs / "documents/chain");
    fs::create_symlink(t / "other/next/secret.txt", htdocs / "documents/chain.txt");
    write_file(t / "theirs.txt", "the web server's");
    ASSERT_EQ(::chown((t / "theirs.txt").c_str(), 65534, 65534), 0);
    fs::create_symlink(t / "theirs.txt", htdocs / "documents/to-theirs.txt");

    auto saved = install::preserve_paths(htdocs, t / "keep");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::read_symlink(t / "keep/documents/chain"), t / "other/next");
    EXPECT_EQ(fs::read_symlink(t / "keep/documents/chain.txt"), t / "other/next/secret.txt");
    EXPECT_EQ(fs::read_symlink(t / "keep/documents/to-theirs.txt"), t / "theirs.txt");
    EXPECT_EQ(read_file(t / "keep/documents/ordonnance.pdf"), "pdf");

    // The same chain with every link root's: followed, as before.
    ASSERT_EQ(::lchown((t / "other/next").c_str(), 0, 0), 0);
    ASSERT_TRUE(install::preserve_paths(htdocs, t / "keep2"));
    EXPECT_FALSE(fs::is_symlink(t / "keep2/documents/chain"));
    EXPECT_EQ(read_file(t / "keep2/documents/chain/secret.txt"), "root only");
    EXPECT_EQ(read_file(t / "keep2/documents/chain.txt"), "root only");
}

// On the way to a path put back, a link of root's leads only to a folder of root's or the user's,
// and a link to a file where a folder is needed is refused in words.
TEST(PreservedPaths, RestorationGoesOnlyToFoldersOfTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    TempDir t;
    const auto htdocs = t / "htdocs";
    write_file(t / "keep/app/model/connect.php", "saved");
    fs::create_directories(t / "elsewhere/model");
    ASSERT_EQ(::chown((t / "elsewhere").c_str(), 65534, 65534), 0);
    fs::create_directories(htdocs);
    fs::create_directory_symlink(t / "elsewhere", htdocs / "app");
    auto r = restore_preserved_paths(htdocs, t / "keep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Création " + (htdocs / "app/model").string() + " : " + (t / "elsewhere").string() +
                             ", où mène un lien, appartient à un autre utilisateur");
    EXPECT_TRUE(fs::is_empty(t / "elsewhere/model"));

    fs::remove(htdocs / "app");
    write_file(t / "a-file", "x");
    fs::create_symlink(t / "a-file", htdocs / "app");
    r = restore_preserved_paths(htdocs, t / "keep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Création " + (htdocs / "app/model").string() + " : " + (htdocs / "app").string() +
                             " est un lien vers un fichier, pas vers un dossier");
}
