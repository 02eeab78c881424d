#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/installation.hpp"
#include "support/temp_dir.hpp"
#include "updater/install/file_ops.hpp"
#include "updater/install/journal.hpp"

using namespace orvalis;
using namespace test_support;

namespace {

// What the program's start does, both parts at once: the line it says, or nothing when there was
// nothing to finish.
std::optional<std::string> resume_at_startup(const platform::Installation& inst) {
    auto cut = install::find_cut_installation(inst);
    if (!cut) return std::move(cut.error());
    if (!*cut) return std::nullopt;
    return install::finish_cut_installation(inst, std::move(**cut));
}

}  // namespace

namespace {

// Runs `body` in a child process as another account; answers its exit status.
int as_other_account(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace

TEST(InstallLock, OneInstallationAtATimePerRoot) {
    TempDir t;
    const auto lock_path = t / install::INSTALL_LOCK_FILE_NAME;
    auto first = install::lock_installation(t.path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->held());
    // Readable by every account, writable by its owner alone, whatever the umask.
    EXPECT_EQ(fs::status(lock_path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto second = install::lock_installation(t.path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), install::INSTALL_BUSY_TEXT);
    // Once the first has ended, its file has gone and the next one runs.
    first->release();
    EXPECT_FALSE(fs::exists(lock_path));
    auto third = install::lock_installation(t.path);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->held());

    // No installation root: nothing to protect, no lock, nothing made.
    auto none = install::lock_installation(t / "missing");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->held());
    EXPECT_FALSE(fs::exists(t / "missing"));
}

TEST(InstallLock, WhatStandsInItsPlaceIsChecked) {
    TempDir t;
    fs::create_directories(t / "linked");
    fs::create_symlink(t / "victim", t / "linked" / install::INSTALL_LOCK_FILE_NAME);
    auto linked = install::lock_installation(t / "linked");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Verrou d'installation : " + (t / "linked" / install::INSTALL_LOCK_FILE_NAME).string() +
                                  " est un lien : il n'est pas suivi");
    EXPECT_FALSE(fs::exists(t / "victim"));

    fs::create_directories(t / "fifo");
    ASSERT_EQ(::mkfifo((t / "fifo" / install::INSTALL_LOCK_FILE_NAME).c_str(), 0644), 0);
    auto fifo = install::lock_installation(t / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "Verrou d'installation : " + (t / "fifo" / install::INSTALL_LOCK_FILE_NAME).string() +
                                " n'est pas un fichier ordinaire");
    if (::geteuid() == 0) {
        fs::create_directories(t / "theirs");
        write_file(t / "theirs" / install::INSTALL_LOCK_FILE_NAME, "");
        ASSERT_EQ(::chown((t / "theirs" / install::INSTALL_LOCK_FILE_NAME).c_str(), 65534, 65534), 0);
        auto theirs = install::lock_installation(t / "theirs");
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error(),
                  "Verrou d'installation : " + (t / "theirs" / install::INSTALL_LOCK_FILE_NAME).string() +
                      " appartient à un autre utilisateur");
    }
}

// Another account of the practice opens the same lock: refused while an installation of root's
// runs, its own once it has ended, and it can write nothing into the file.
// What stands in the way of another account's run is named: the root it cannot write, the lock
// file it cannot open.
TEST(InstallLock, WhatStandsInTheWayIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    TempDir t;
    fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto root = t / "orvalis";
    fs::create_directories(root);
    const auto lock = root / install::INSTALL_LOCK_FILE_NAME;
    const auto refused_as_other = [&](const std::string& expected) {
        return as_other_account([&] {
            auto r = install::lock_installation(root);
            if (r) return 1;
            if (r.error() == expected) return 0;
            (void)std::fprintf(stderr, "%s\n", r.error().c_str());
            return 2;
        });
    };
    EXPECT_EQ(refused_as_other("Verrou d'installation : impossible de créer " + lock.string() + " : le dossier " +
                               root.string() + " n'est pas modifiable par cet utilisateur"),
              0);
    // A lock file that it may not read: root's, or a third account's.
    write_file(lock, "");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(
        refused_as_other("Verrou d'installation : " + lock.string() + " ne peut pas être ouvert par cet utilisateur"),
        0);
    ASSERT_EQ(::chown(lock.c_str(), 65533, 65533), 0);
    EXPECT_EQ(refused_as_other("Verrou d'installation : " + lock.string() + " appartient à un autre utilisateur"), 0);
}

// The root is reached through links of root's or the user's only, to folders of theirs: the lock
// is never made where another account points.
TEST(InstallLock, RootReachedThroughTrustedLinksOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
    TempDir t;
    fs::create_directories(t / "real/orvalis");
    fs::create_directory_symlink(t / "real", t / "via");
    ASSERT_EQ(::lchown((t / "via").c_str(), 65534, 65534), 0);
    auto r = install::lock_installation(t / "via/orvalis");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Verrou d'installation : " + (t / "via/orvalis").string() + " : le lien " +
                             (t / "via").string() + " appartient à un autre utilisateur");
    auto record = install::read_install_record(t / "via/orvalis");
    ASSERT_FALSE(record);
    EXPECT_TRUE(fs::is_empty(t / "real/orvalis"));

    // Root's link to a folder of another account's.
    ASSERT_EQ(::lchown((t / "via").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((t / "real").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(t / "real/orvalis", t / "root");
    ASSERT_EQ(::chown((t / "real/orvalis").c_str(), 65534, 65534), 0);
    r = install::lock_installation(t / "root");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Verrou d'installation : " + (t / "root").string() + " : " + (t / "real/orvalis").string() +
                             ", où mène un lien, appartient à un autre utilisateur");
    EXPECT_TRUE(fs::is_empty(t / "real/orvalis"));
    // The same folder of root's: the lock is taken there.
    ASSERT_EQ(::chown((t / "real/orvalis").c_str(), 0, 0), 0);
    r = install::lock_installation(t / "root");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(t / "real/orvalis" / install::INSTALL_LOCK_FILE_NAME));
}

TEST(InstallLock, SharedWithAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    TempDir t;
    fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto root = t / "orvalis";
    fs::create_directories(root);
    auto held = install::lock_installation(root);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(as_other_account([&] {
                  auto r = install::lock_installation(root);
                  if (r || r.error() != install::INSTALL_BUSY_TEXT) return 1;
                  const int fd = ::open((root / install::INSTALL_LOCK_FILE_NAME).c_str(), O_WRONLY | O_CLOEXEC);
                  return fd < 0 && errno == EACCES ? 0 : 2;
              }),
              0);
    held->release();
    // A lock file of root's left by a run that ended is taken too.
    write_file(root / install::INSTALL_LOCK_FILE_NAME, "");
    fs::permissions(root / install::INSTALL_LOCK_FILE_NAME,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(as_other_account([&] {
                  auto r = install::lock_installation(root);
                  return r && r->held() ? 0 : 1;
              }),
              0);
}

namespace {

// An installation with a record of a run cut after its preservation, and what the package made.
struct CutInstallation {
    TempDir t;
    platform::Installation inst = platform::make_installation(t / "orvalis");
    fs::path preservation = t / "temp/orvalis-backup-v2-x/preserves";

    CutInstallation() {
        fs::permissions(t.path, fs::perms::owner_all);
        write_file(inst.connect_php, "<?php // the practice's\n");
        write_file(inst.htdocs / "documents/a.pdf", "a");
        write_file(inst.htdocs / "documents/2024/b.png", "b");
        auto saved = install::preserve_paths(inst.htdocs, preservation);
        EXPECT_TRUE(saved) << saved.error();
        auto written = install::write_install_record(inst.root, {"2.0.0", preservation, *saved});
        EXPECT_TRUE(written) << written.error();
        // The extraction, cut.
        write_file(inst.connect_php, "<?php // the package's\n");
        fs::remove(inst.htdocs / "documents/a.pdf");
    }
    fs::path record() const { return inst.root / install::INSTALL_RECORD_FILE_NAME; }
};

}  // namespace

TEST(InstallRecord, WrittenReadAndFinished) {
    CutInstallation c;
    auto read = install::read_install_record(c.inst.root);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->version, "2.0.0");
    EXPECT_EQ((*read)->preservation, c.preservation);
    EXPECT_EQ((*read)->saved, (std::vector<std::string>{"app/model/connect.php", "documents"}));

    auto done = install::finish_interrupted_installation(c.inst, **read);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the practice's\n");
    EXPECT_EQ(read_file(c.inst.htdocs / "documents/a.pdf"), "a");
    EXPECT_EQ(read_file(c.inst.htdocs / "documents/2024/b.png"), "b");
    EXPECT_FALSE(fs::exists(c.record()));
    auto after = install::read_install_record(c.inst.root);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(*after);
    // Nothing recorded in an installation that has no root either.
    auto none = install::read_install_record(c.t / "missing");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

// A record whose copies are gone is refused, naming it, and nothing changes.
TEST(InstallRecord, CopiesGoneAreRefused) {
    CutInstallation c;
    fs::remove_all(c.preservation / "documents");
    auto read = install::read_install_record(c.inst.root);
    ASSERT_TRUE(read && *read);
    auto done = install::finish_interrupted_installation(c.inst, **read);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "les copies que nomme " + c.record().string() + " sont introuvables : " +
                                (c.preservation / "documents").string() + " : No such file or directory");
    fs::remove_all(c.preservation);
    done = install::finish_interrupted_installation(c.inst, **read);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "les copies que nomme " + c.record().string() + " sont introuvables : " + c.preservation.string());
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the package's\n");
    EXPECT_TRUE(fs::exists(c.record()));
}

// Only a regular file of root's or the user's is read as a record; nothing else is followed.
TEST(InstallRecord, WhatStandsInItsPlaceIsRefused) {
    CutInstallation c;
    const auto rec = c.record();
    const std::string text = read_file(rec);
    struct Case {
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {[&] {
             write_file(c.t / "elsewhere.json", text);
             fs::create_symlink(c.t / "elsewhere.json", rec);
         },
         " est un lien : il n'est pas suivi"},
        {[&] { ASSERT_EQ(::mkfifo(rec.c_str(), 0600), 0); }, " n'est pas un fichier ordinaire"},
        {[&] { write_file(rec, "{\"version\": \"2\"}"); }, " est illisible : preserves manquant"},
        {[&] { write_file(rec, "{\"version\": \"2\", \"preserves\": \"rel\", \"chemins\": []}"); },
         " est illisible : preserves n'est pas un chemin absolu"},
        {[&] { write_file(rec, "{\"version\": \"2\", \"preserves\": \"/p\", \"chemins\": [\"../x\"]}"); },
         " est illisible : chemin inconnu dans chemins"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        fs::remove(rec);
        k.make();
        auto r = install::read_install_record(c.inst.root);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), rec.string() + k.why);
    }
    if (::geteuid() == 0) {
        fs::remove(rec);
        write_file(rec, text);
        ASSERT_EQ(::chown(rec.c_str(), 65534, 65534), 0);
        auto r = install::read_install_record(c.inst.root);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), rec.string() + " appartient à un autre utilisateur");
    }
}

// At the program's start: the cut installation is finished and said so; a refused record is
// said too; while an installation runs, or without a record, nothing is done.
TEST(InstallRecord, ResumedAtStartUp) {
    CutInstallation c;
    {
        auto running = install::lock_installation(c.inst.root);
        ASSERT_TRUE(running) << running.error();
        EXPECT_FALSE(resume_at_startup(c.inst));
        EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the package's\n");
    }
    const auto said = resume_at_startup(c.inst);
    ASSERT_TRUE(said);
    // The practice had no logo: the line names only what was put back.
    EXPECT_EQ(*said,
              "[mise à jour] ⚠️ installation interrompue reprise : documents et connect.php restaurés depuis " +
                  c.preservation.string() + ".\n");
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the practice's\n");
    EXPECT_FALSE(resume_at_startup(c.inst));
    EXPECT_FALSE(fs::exists(c.inst.root / install::INSTALL_LOCK_FILE_NAME));

    write_file(c.record(), "not json");
    const auto refused = resume_at_startup(c.inst);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("[mise à jour] ⚠️ reprise de l'installation interrompue impossible : " +
                                     c.record().string() + " est illisible : "))
        << *refused;
}

// Each path is put back in its turn, the settings file last, and then leaves the record: a
// restoration cut (here: failed) after a path is back puts back only those not yet back, and what
// changed since in the others stays.
TEST(InstallRecord, EachPathLeavesTheRecordOnceBack) {
    CutInstallation c;
    write_file(c.preservation / "logo/cabinet.png", "logo");
    ASSERT_TRUE(install::write_install_record(
        c.inst.root, {"2.0.0", c.preservation, {"app/model/connect.php", "documents", "logo"}}));
    write_file(c.inst.htdocs / "logo/cabinet.png", "the package's");
    // The settings file cannot be put back: its folder is a file now.
    write_file(c.inst.connect_php, "<?php // the package's\n");
    fs::remove_all(c.inst.htdocs / "app");
    write_file(c.inst.htdocs / "app", "a file where a folder was");

    auto read = install::read_install_record(c.inst.root);
    ASSERT_TRUE(read && *read);
    auto done = install::finish_interrupted_installation(c.inst, **read);
    ASSERT_FALSE(done);
    // The documents and the logo went back first, and left the record.
    EXPECT_EQ(read_file(c.inst.htdocs / "documents/a.pdf"), "a");
    EXPECT_EQ(read_file(c.inst.htdocs / "logo/cabinet.png"), "logo");
    read = install::read_install_record(c.inst.root);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->saved, (std::vector<std::string>{"app/model/connect.php"}));

    // Meanwhile the practice changes its documents; the next one puts back the settings file alone.
    write_file(c.inst.htdocs / "documents/upload.pdf", "uploaded since");
    write_file(c.inst.htdocs / "documents/a.pdf", "changed since");
    fs::remove(c.inst.htdocs / "app");
    const auto said = resume_at_startup(c.inst);
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, "[mise à jour] ⚠️ installation interrompue reprise : connect.php restauré depuis " +
                         c.preservation.string() + ".\n");
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the practice's\n");
    EXPECT_EQ(read_file(c.inst.htdocs / "documents/upload.pdf"), "uploaded since");
    EXPECT_EQ(read_file(c.inst.htdocs / "documents/a.pdf"), "changed since");
    EXPECT_FALSE(fs::exists(c.record()));

    // A record cut after its last path was back: nothing is put back, and it is said.
    ASSERT_TRUE(install::write_install_record(c.inst.root, {"2.0.0", c.preservation, {}}));
    const auto nothing = resume_at_startup(c.inst);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(
        *nothing,
        "[mise à jour] ⚠️ installation interrompue reprise : rien à restaurer, les chemins protégés l'étaient "
        "déjà.\n");
    EXPECT_FALSE(fs::exists(c.record()));
}

// The start finds and checks a cut installation at once and holds its lock until it is finished,
// which may then run elsewhere.
TEST(InstallRecord, FoundAtStartThenFinished) {
    CutInstallation c;
    auto cut = install::find_cut_installation(c.inst);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_TRUE(*cut);
    auto other = install::lock_installation(c.inst.root);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), install::INSTALL_BUSY_TEXT);
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the package's\n");
    const std::string said = install::finish_cut_installation(c.inst, std::move(**cut));
    EXPECT_EQ(said,
              "[mise à jour] ⚠️ installation interrompue reprise : documents et connect.php restaurés depuis " +
                  c.preservation.string() + ".\n");
    EXPECT_EQ(read_file(c.inst.connect_php), "<?php // the practice's\n");
    EXPECT_TRUE(install::lock_installation(c.inst.root));

    // A refused one is said at once, and holds nothing.
    write_file(c.record(), "{\"version\": \"2\", \"preserves\": \"" + (c.t / "gone").string() +
                               "\", \"chemins\": [\"documents\"]}");
    cut = install::find_cut_installation(c.inst);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              "[mise à jour] ⚠️ reprise de l'installation interrompue impossible : les copies que nomme " +
                  c.record().string() + " sont introuvables : " + (c.t / "gone").string() + "\n");
    EXPECT_TRUE(install::lock_installation(c.inst.root));
}
