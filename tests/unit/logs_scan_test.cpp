#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "legacy/logs/logs.hpp"
#include "platform/installation.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>

using namespace orvalis;
namespace fs = std::filesystem;

TEST(LogNames, ExtensionRule) {
    const struct {
        const char* name;
        bool log;
    } cases[] = {
        {"access.log", true}, {"ERROR.LOG", true}, {"Mixed.LoG", true},     {"a.b.log", true},
        {"..log", true},      {".x.log", true},    {"app.log.1", false},    {"app.log.gz", false},
        {".log", false},      {"log", false},      {"x.", false},           {"x.log.", false},
        {"x.logs", false},    {"x.lo", false},     {"x.l\xc3\xb6g", false}, {"\xff.log", true},
    };
    for (const auto& c : cases) EXPECT_EQ(logs::is_log_name(c.name), c.log) << c.name;
}

class LogTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("log-tree-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        inst = platform::make_installation(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void file(const fs::path& rel, size_t size) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << std::string(size, 'x');
    }
    std::vector<std::string> names(const logs::LogScanReport& r) {
        std::vector<std::string> out;
        for (const auto& f : r.fichiers) out.push_back(fs::path(f.chemin).lexically_relative(root).string());
        return out;
    }

    fs::path root;
    platform::Installation inst;
};

TEST_F(LogTree, SortTotalsAndWhatCounts) {
    file("a.log", 5);
    file("sub/b.LOG", 7);
    file("sub/deeper/c.log", 5);
    file("x.log/inside.log", 5);  // a folder named like a log file is walked, not recorded
    file("app.log.1", 100);
    file(".log", 100);
    // A link to a file is recorded with its own size (never large): a clean-up never deletes
    // through it.
    fs::create_symlink("app.log.1", root / "link.log");
    auto r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->fichiers.size(), 5u);
    EXPECT_EQ(names(*r)[0], "link.log");
    EXPECT_EQ(r->fichiers[0].taille, 9u);
    EXPECT_EQ(names(*r)[1], "sub/b.LOG");
    EXPECT_EQ(r->taille_totale, 9u + 7 + 5 + 5 + 5);
    EXPECT_EQ(r->nb_au_dessus_seuil, 0u);
    EXPECT_EQ(r->taille_recuperable, 0u);
    for (const auto& f : r->fichiers) {
        EXPECT_EQ(f.chemin.rfind(root.string() + "/", 0), 0u) << f.chemin;
        EXPECT_FALSE(f.depasse_seuil);
    }
    // Equal sizes keep the walk order, whatever order the listing had: check against it.
    std::vector<std::string> fives;
    for (const auto& n : names(*r))
        if (n != "sub/b.LOG" && n != "link.log") fives.push_back(n);
    logs::LogScanReport walked;
    logs::walk_log_dir(root, walked);
    std::vector<std::string> walk_order;
    for (const auto& f : walked.fichiers)
        if (f.taille == 5) walk_order.push_back(fs::path(f.chemin).lexically_relative(root).string());
    EXPECT_EQ(fives, walk_order);
}

TEST_F(LogTree, StableSortKeepsTheOrderOfEqualSizes) {
    std::vector<logs::LogFileInfo> v{
        {"a", 1, false}, {"b", 3, false}, {"c", 1, false}, {"d", 3, false}, {"e", 2, false}};
    logs::sort_by_size(v);
    std::string order;
    for (auto& f : v) order += f.chemin;
    EXPECT_EQ(order, "bdeac");
}

TEST_F(LogTree, LinkLoopsEndAndLinkedFoldersAreWalked) {
    file("real/r.log", 3);
    fs::create_directories(root / "loop");
    fs::create_directory_symlink(root, root / "loop/up");         // back to the root
    fs::create_directory_symlink(root / "real", root / "again");  // a second way in: walked
    fs::create_directory_symlink(root / "missing", root / "dangling");
    const size_t open_before = test_support::open_descriptors();
    auto r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test_support::open_descriptors(), open_before);  // the folder refused as a loop too
    auto n = names(*r);
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"again/r.log", "real/r.log"}));
}

// Another account (the web server's, say) may plant links wherever it may write: its links are
// passed over, root's and this user's are followed.
TEST_F(LogTree, OnlyLinksOfRootOrThisUserAreFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving links away needs root";
    const test_support::TempDir outside;
    test_support::write_file(outside / "big.log", "");
    fs::resize_file(outside / "big.log", logs::LOG_SIZE_THRESHOLD + 1);
    file("htdocs/small.log", 2);
    fs::create_directory_symlink(outside.path, root / "htdocs/theirs");
    fs::create_symlink(outside / "big.log", root / "htdocs/theirs.log");
    for (const char* link : {"htdocs/theirs", "htdocs/theirs.log"})
        ASSERT_EQ(::lchown((root / link).c_str(), 65534, 65534), 0);
    auto r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"htdocs/small.log"}));
    auto cleaned = logs::clean_logs(inst);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_TRUE(cleaned->fichiers_supprimes.empty());
    EXPECT_TRUE(fs::exists(outside / "big.log"));

    // The same links of root's: followed, and the large file behind the folder link deleted.
    for (const char* link : {"htdocs/theirs", "htdocs/theirs.log"}) ASSERT_EQ(::lchown((root / link).c_str(), 0, 0), 0);
    r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    auto n = names(*r);
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"htdocs/small.log", "htdocs/theirs.log", "htdocs/theirs/big.log"}));
    cleaned = logs::clean_logs(inst);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(cleaned->fichiers_supprimes, (std::vector<std::string>{(root / "htdocs/theirs/big.log").string()}));
    EXPECT_FALSE(fs::exists(outside / "big.log"));
}

// A link of root's whose target goes on through another account's link: that one counts too, so
// neither the folder nor the file behind it is listed or deleted.
TEST_F(LogTree, LinksOnTheWayOfATrustedLinksTargetAreCheckedToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving links away needs root";
    const test_support::TempDir elsewhere;
    test_support::write_file(elsewhere / "victim/big.log", "");
    fs::resize_file(elsewhere / "victim/big.log", logs::LOG_SIZE_THRESHOLD + 1);
    fs::create_directories(elsewhere / "other");
    fs::create_directory_symlink(elsewhere / "victim", elsewhere / "other/next");
    ASSERT_EQ(::lchown((elsewhere / "other/next").c_str(), 65534, 65534), 0);
    file("htdocs/small.log", 2);
    // Relative, from the folder that holds it and up past the installation root.
    fs::create_directory_symlink((elsewhere / "other/next").lexically_relative(root / "htdocs"), root / "htdocs/lien");
    fs::create_symlink(elsewhere / "other/next/big.log", root / "htdocs/lien.log");
    auto r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"htdocs/small.log"}));
    auto cleaned = logs::clean_logs(inst);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_TRUE(cleaned->fichiers_supprimes.empty());
    EXPECT_TRUE(cleaned->erreurs.empty());
    EXPECT_EQ(fs::file_size(elsewhere / "victim/big.log"), logs::LOG_SIZE_THRESHOLD + 1);

    // The same chain with every link root's: followed all the way.
    ASSERT_EQ(::lchown((elsewhere / "other/next").c_str(), 0, 0), 0);
    r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    auto n = names(*r);
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"htdocs/lien.log", "htdocs/lien/big.log", "htdocs/small.log"}));
}

// A folder renamed and replaced by a link between the scan and the deletion: the deletion stays in
// the folder scanned, near the root and deeper than the folders held open during the walk.
TEST_F(LogTree, DeletionStaysInTheFoldersScanned) {
    std::string deep = "deep";
    for (int i = 0; i < 140; ++i) deep += "/d";
    for (const std::string& folder : {std::string("logs"), deep}) {
        SCOPED_TRACE(folder.size());
        const test_support::TempDir outside;
        test_support::write_file(root / folder / "big.log", "");
        fs::resize_file(root / folder / "big.log", logs::LOG_SIZE_THRESHOLD + 1);
        auto scan = logs::scan_logs(inst);
        ASSERT_TRUE(scan) << scan.error();
        ASSERT_EQ(scan->nb_au_dessus_seuil, 1u);

        const std::string top = folder.substr(0, folder.find('/'));
        fs::rename(root / top, root / (top + ".vu"));
        fs::create_directories((outside / folder).parent_path());
        fs::create_directory_symlink(outside / top, root / top);
        test_support::write_file(outside / folder / "big.log", "à garder");
        const auto cleaned = logs::delete_large_files(*scan);
        EXPECT_EQ(cleaned.fichiers_supprimes, (std::vector<std::string>{(root / folder / "big.log").string()}));
        EXPECT_EQ(test_support::read_file(outside / folder / "big.log"), "à garder");
        const fs::path scanned = root / (top + ".vu") / fs::path(folder).lexically_relative(top) / "big.log";
        EXPECT_FALSE(fs::exists(scanned)) << scanned;
        EXPECT_TRUE(fs::exists(scanned.parent_path()));
        fs::remove(root / top);
        fs::remove_all(root / (top + ".vu"));
    }
}

TEST_F(LogTree, VeryDeepTree) {
    // Deeper than the path length limit: built with descriptors, one level at a time.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int depth = 3000;
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int f = ::openat(fd, "deep.log", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(f, "abc", 3), 3);
    ::close(f);
    ::close(fd);
    const size_t open_before = test_support::open_descriptors();
    auto r = logs::scan_logs(inst);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test_support::open_descriptors(), open_before);
    ASSERT_EQ(r->fichiers.size(), 1u);
    EXPECT_EQ(r->fichiers[0].taille, 3u);
    EXPECT_EQ(r->fichiers[0].chemin.size(), root.string().size() + 2 * depth + 9);
    // Too deep for a recursive removal by path: lift the chain one level at a time.
    while (fs::exists(root / "d" / "d")) {
        fs::rename(root / "d" / "d", root / "t");
        fs::remove(root / "d");
        fs::rename(root / "t", root / "d");
    }
}

TEST_F(LogTree, NotAFolder) {
    fs::remove_all(root);
    std::ofstream(root.string()) << "x";
    EXPECT_EQ(logs::scan_logs(inst).error(), "Dossier serveur introuvable : " + root.string());
    EXPECT_EQ(logs::clean_logs(inst).error(), "Dossier serveur introuvable : " + root.string());
    fs::remove(root);
    EXPECT_EQ(logs::scan_logs(inst).error(), "Dossier serveur introuvable : " + root.string());
}
