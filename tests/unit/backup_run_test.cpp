#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "legacy/backup/backup.hpp"
#include "legacy/backup/format.hpp"
#include "legacy/backup/restore.hpp"
#include "platform/process.hpp"
#include "support/client_commands.hpp"
#include "support/test_db.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

using namespace orvalis;
using namespace orvalis::backup;
using test_support::set_age;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t OTHER = 65534;  // nobody: an account that is not the test's

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> listed(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : list_backups(dir)) out.insert(e.nom);
    return out;
}

// A backup run whose dump tool is a stand-in that writes one line: the folder's rules without a
// database.
struct FakeDump {
    TempDir t;
    DbEnv env;
    FakeDump() {
        write_file(t / "connect.php", "<?php define('DBUSER','u'); define('DBNAME','d');");
        write_file(t / "bin" / "mysqldump", "#!/bin/sh\necho '-- dump'\n");
        fs::permissions(t / "bin" / "mysqldump", fs::perms::owner_all);
        env = DbEnv{t / "connect.php", ToolSearch{{}, (t / "bin").string()}};
    }
};

void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), OTHER, OTHER), 0) << p; }

std::string stamp_at(timefmt::Clock::time_point t) { return timefmt::format_local(t, BACKUP_NAME_TIME_FORMAT); }

// Far in the future, as a wrong clock leaves files.
const auto IN_2099 = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 70);

}  // namespace

TEST(BackupRun, BackupFileNames) {
    const std::pair<const char*, bool> cases[] = {
        {"backup_2025-03-14_19-00.sql.enc", true},
        {"Backup_x.SQL.ENC", true},
        {"avant_restauration_x.sql.enc", true},
        {".sql.enc", true},
        {"backup.sql", false},
        {"backup.sql.enc.part", false},
        {".orvalis-backup-a1b2c3.part", false},
        {"b\xff.sql.enc", false},
        {"", false},
    };
    for (const auto& [name, is] : cases) EXPECT_EQ(is_backup_file(fs::path("/x") / name), is) << name;
    EXPECT_TRUE(std::regex_match(make_backup_file_name(), std::regex(R"(backup_\d{4}-\d\d-\d\d_\d\d-\d\d\.sql\.enc)")));
    EXPECT_TRUE(std::regex_match(make_prefixed_backup_file_name(SAFETY_BACKUP_PREFIX),
                                 std::regex(R"(avant_restauration_\d{4}-\d\d-\d\d_\d\d-\d\d\.sql\.enc)")));
}

TEST(BackupRun, RotationKeepsThirtyAndEverySafetyBackup) {
    TempDir t;
    // 31 ordinary backups, one hour apart; the oldest is read-only.
    for (int i = 1; i <= 31; ++i) {
        const std::string name = i == 15 ? "Backup_x.SQL.ENC" : fmt::format("backup_{:02}.sql.enc", i);
        write_file(t / name, "x");
        set_age(t / name, std::chrono::hours(i));
    }
    fs::permissions(t / "backup_31.sql.enc", fs::perms::owner_read);
    for (int i = 1; i <= 5; ++i) {
        write_file(t / fmt::format("avant_restauration_{}.sql.enc", i), "s");
        set_age(t / fmt::format("avant_restauration_{}.sql.enc", i), std::chrono::hours(100 + i));
    }
    write_file(t / "notes.txt", "n");
    set_age(t / "notes.txt", 1000h);

    rotate_backups(t.path);
    const auto left = names(t.path);
    EXPECT_EQ(left.size(), 30u + 5u + 1u);
    EXPECT_FALSE(left.contains("backup_31.sql.enc"));
    EXPECT_TRUE(left.contains("backup_30.sql.enc"));
    EXPECT_TRUE(left.contains("Backup_x.SQL.ENC"));
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(left.contains(fmt::format("avant_restauration_{}.sql.enc", i)));

    rotate_backups(t / "absent");  // never fails
}

TEST(BackupRun, TheNewBackupStaysWhateverTheDatesSay) {
    // Thirty backups of the user dated in 2099 (a wrong clock), then a run: its own file stays and
    // the answer names it, and the dates that say nothing make room before a true one.
    FakeDump f;
    const fs::path dir = f.t / "b";
    std::set<std::string> future;
    for (int i = 1; i <= 30; ++i) {
        const auto name = fmt::format("backup_2099-01-01_00-{:02}.sql.enc", i);
        write_file(dir / name, "x");
        fs::last_write_time(dir / name, IN_2099 + std::chrono::minutes(i));
        future.insert(name);
    }
    write_file(dir / "backup_ancien.sql.enc", "x");
    set_age(dir / "backup_ancien.sql.enc", 48h);

    auto r = backup_database(f.env, dir, "C", BackupKind::by_hand);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(fs::exists(r->fichier));
    EXPECT_EQ(fs::file_size(r->fichier), r->taille);
    auto expected = future;
    expected.erase("backup_2099-01-01_00-01.sql.enc");  // the earliest of the wrong dates
    expected.erase("backup_2099-01-01_00-02.sql.enc");
    expected.insert("backup_ancien.sql.enc");
    expected.insert(fs::path(r->fichier).filename().string());
    EXPECT_EQ(names(dir), expected);
    EXPECT_EQ(listed(dir), expected);
}

TEST(BackupRun, AnotherAccountsEntriesAreNeitherCountedNorDeletedNorFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's files need root";
    FakeDump f;
    // A shared folder, as a root-owned 1777 folder.
    const fs::path dir = f.t / "partage";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    std::set<std::string> planted;
    const auto plant = [&](const std::string& name, fs::file_time_type when) {
        write_file(dir / name, "planted");
        fs::last_write_time(dir / name, when);
        give_away(dir / name);
        planted.insert(name);
    };
    for (int i = 1; i <= 30; ++i) plant(fmt::format("backup_2099-01-01_00-{:02}.sql.enc", i), IN_2099);
    plant("backup_maintenant.sql.enc", fs::file_time_type::clock::now());  // would make a run skip
    // Its link named like a backup, to a file of the user's, and the user's link to a file of its.
    write_file(f.t / "mien.sql.enc", "mine");
    fs::create_symlink(f.t / "mien.sql.enc", dir / "backup_son_lien.sql.enc");
    give_away(dir / "backup_son_lien.sql.enc");
    planted.insert("backup_son_lien.sql.enc");
    write_file(f.t / "sien.sql.enc", "theirs");
    give_away(f.t / "sien.sql.enc");
    fs::create_symlink(f.t / "sien.sql.enc", dir / "backup_vers_le_sien.sql.enc");
    planted.insert("backup_vers_le_sien.sql.enc");
    // The user's link that leads on through a link of theirs (which they may point anywhere).
    fs::create_symlink(f.t / "mien.sql.enc", f.t / "relais");
    give_away(f.t / "relais");
    fs::create_symlink(f.t / "relais", dir / "backup_par_le_sien.sql.enc");
    planted.insert("backup_par_le_sien.sql.enc");
    // The user's own backups.
    std::set<std::string> mine;
    for (int i = 1; i <= 2; ++i) {
        const auto name = fmt::format("backup_mien_{}.sql.enc", i);
        write_file(dir / name, "x");
        set_age(dir / name, std::chrono::hours(i));
        mine.insert(name);
    }
    EXPECT_EQ(listed(dir), mine);

    auto r = backup_database(f.env, dir, "C", BackupKind::automatic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->skipped);
    ASSERT_TRUE(fs::exists(r->fichier));
    mine.insert(fs::path(r->fichier).filename().string());
    EXPECT_EQ(listed(dir), mine);
    auto all = planted;
    all.insert(mine.begin(), mine.end());
    EXPECT_EQ(names(dir), all);  // nothing of theirs went, and nothing of the user's
    EXPECT_EQ(test_support::read_file(f.t / "sien.sql.enc"), "theirs");
}

namespace {

// Backups named `prefix` of this minute and the next (a run falls in one of them), each holding
// "ancien"; answers their names.
std::set<std::string> take_names(const fs::path& dir, std::string_view prefix) {
    const auto now = timefmt::Clock::now();
    std::set<std::string> taken;
    for (const auto t : {now, now + 1min}) {
        const auto name = fmt::format("{}_{}.sql.enc", prefix, stamp_at(t));
        write_file(dir / name, "ancien");
        taken.insert(name);
    }
    return taken;
}

}  // namespace

TEST(BackupRun, SafetyBackupsKeepEveryEarlierOne) {
    FakeDump f;
    const fs::path dir = f.t / "b";
    const std::set<std::string> earlier = take_names(dir, SAFETY_BACKUP_PREFIX);
    std::set<std::string> made;
    for (int i = 0; i < 3; ++i) {
        auto r = backup_database(f.env, dir, "C", BackupKind::before_restore);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::exists(r->fichier));
        const auto name = fs::path(r->fichier).filename().string();
        // The plain names are taken: each new one has the next free number.
        EXPECT_TRUE(
            std::regex_match(name, std::regex(R"(avant_restauration_\d{4}-\d\d-\d\d_\d\d-\d\d_[234]\.sql\.enc)")))
            << name;
        made.insert(name);
    }
    EXPECT_EQ(made.size(), 3u);
    for (const auto& name : earlier) EXPECT_EQ(test_support::read_file(dir / name), "ancien") << name;

    // An ordinary backup still replaces the user's own file of the same minute, and so does the
    // update's backup.
    const std::set<std::string> ordinary = take_names(dir, "backup");
    for (const auto kind : {BackupKind::by_hand, BackupKind::before_update}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto replaced = backup_database(f.env, dir, "C", kind);
        ASSERT_TRUE(replaced) << replaced.error();
        const auto replaced_name = fs::path(replaced->fichier).filename().string();
        EXPECT_TRUE(ordinary.contains(replaced_name)) << replaced_name;
        EXPECT_NE(test_support::read_file(replaced->fichier), "ancien");
        EXPECT_EQ(names(dir).size(), earlier.size() + made.size() + ordinary.size());
        write_file(dir / replaced_name, "ancien");
    }

    // Never another account's file: the new one takes the next number.
    if (::geteuid() != 0) return;
    for (const auto& name : ordinary) {
        write_file(dir / name, "leur");
        give_away(dir / name);
    }
    auto beside = backup_database(f.env, dir, "C", BackupKind::by_hand);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_TRUE(fs::path(beside->fichier).filename().string().ends_with("_2.sql.enc")) << beside->fichier;
    for (const auto& name : ordinary) EXPECT_EQ(test_support::read_file(dir / name), "leur") << name;
}

namespace {

// A FUSE mount that shows every file as nobody's (bindfs --force-user), as a USB drive's FAT or an
// SMB share shows every file as the mount's owner's, whoever wrote it.
struct ForcedOwnerMount {
    fs::path at;
    bool mounted = false;
    ForcedOwnerMount(const fs::path& source, const fs::path& target) : at(target) {
        fs::create_directories(source);
        fs::create_directories(target);
        const platform::ProcessSpec spec{
            "/bin/sh",
            {"-c", R"(command -v bindfs >/dev/null && exec bindfs --force-user=nobody --force-group=nogroup "$0" "$1")",
             source.string(), target.string()},
            {},
            {}};
        auto r = platform::run_process(spec);
        mounted = r && r->status.success();
    }
    ForcedOwnerMount(const ForcedOwnerMount&) = delete;
    ForcedOwnerMount& operator=(const ForcedOwnerMount&) = delete;
    // Both times set: bindfs leaves a file's times as they were when one of them is to be left.
    static void set_age(const fs::path& p, std::chrono::seconds age) {
        const timespec t{::time(nullptr) - age.count(), 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }
    ~ForcedOwnerMount() {
        if (mounted)
            (void)platform::run_process(
                platform::ProcessSpec{"/bin/sh", {"-c", R"(umount "$0")", at.string()}, {}, {}});
    }
};

}  // namespace

TEST(BackupRun, OnAFileSystemWithoutOwnersEveryEntryIsTheUsers) {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "a FUSE mount needs root and /dev/fuse";
    FakeDump f;
    const ForcedOwnerMount share(f.t / "source", f.t / "share");
    if (!share.mounted) GTEST_SKIP() << "bindfs is missing or could not mount";
    const fs::path dir = share.at;
    // The user's 31 older backups, one of ten minutes ago and what a killed run left: nobody's there.
    for (int i = 1; i <= 31; ++i) {
        const auto name = fmt::format("backup_2020-01-01_00-{:02}.sql.enc", i);
        write_file(dir / name, "x");
        ForcedOwnerMount::set_age(dir / name, std::chrono::hours(i + 1));
    }
    write_file(dir / "backup_recent.sql.enc", "x");
    ForcedOwnerMount::set_age(dir / "backup_recent.sql.enc", 10min);
    write_file(dir / ".orvalis-backup-dead01.part", "OVDBKP01...");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "backup_recent.sql.enc").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, OTHER);

    EXPECT_EQ(list_backups(dir).size(), 32u);
    auto automatic = backup_database(f.env, dir, "C", BackupKind::automatic);
    ASSERT_TRUE(automatic) << automatic.error();
    EXPECT_TRUE(automatic->skipped);

    auto r = backup_database(f.env, dir, "C", BackupKind::by_hand);
    ASSERT_TRUE(r) << r.error();
    std::set<std::string> expected{fs::path(r->fichier).filename().string(), "backup_recent.sql.enc"};
    for (int i = 1; i <= 28; ++i) expected.insert(fmt::format("backup_2020-01-01_00-{:02}.sql.enc", i));
    EXPECT_EQ(names(dir), expected);  // the leftover swept, the three oldest rotated out
    EXPECT_EQ(listed(dir), expected);
}

#if defined(__x86_64__)
namespace {

// The name at `addr` in the memory of a thread that waits in its call meanwhile, copied by the
// kernel rather than read in place, so that no memory of that thread is read behind its back.
std::string name_at(std::uint64_t addr) {
    char buf[NAME_MAX + 1] = {};
    iovec local{buf, NAME_MAX};
    iovec remote{reinterpret_cast<void*>(addr), NAME_MAX};  // NOLINT(performance-no-int-to-ptr): the call's own
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return n > 0 ? std::string(buf, ::strnlen(buf, static_cast<size_t>(n))) : std::string();
}

// Runs `work` on a thread of its own whose renameat2(RENAME_NOREPLACE) fails with EINVAL and whose
// linkat fails with EPERM, as on a file system that has neither (some network shares and FUSE
// mounts; none that this machine can mount). At each plain rename of that thread, before it is
// carried out, `before_rename` gets the folder descriptor and the name renamed to. False when the
// filter cannot be set here.
bool without_noreplace_nor_links(const std::function<void()>& work,
                                 const std::function<void(int, const std::string&)>& before_rename) {
    constexpr unsigned ARGS4 = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);  // its low half
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARGS4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 2),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    std::promise<int> listener_made;
    auto listener_fd = listener_made.get_future();
    std::thread worker([&] {
        int fd = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            fd = static_cast<int>(
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
        listener_made.set_value(fd);
        if (fd >= 0) work();
    });
    const int listener = listener_fd.get();
    if (listener < 0) {
        worker.join();
        return false;
    }
    // Serves the notifications until the worker and what it started have ended.
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
        if ((p.revents & POLLIN) == 0) break;
        seccomp_notif req{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
        // Only the worker itself renames; its memory is this process's.
        if (fs::exists(fmt::format("/proc/self/task/{}", req.pid)))
            before_rename(static_cast<int>(req.data.args[2]), name_at(req.data.args[3]));
        seccomp_notif_resp resp{};
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    worker.join();
    ::close(listener);
    return true;
}

}  // namespace

TEST(BackupRun, SafetyBackupsKeepEveryEarlierOneWithoutNoReplaceNorHardLinks) {
    FakeDump f;
    const fs::path dir = f.t / "b";
    fs::create_directories(dir);
    const std::set<std::string> earlier = take_names(dir, SAFETY_BACKUP_PREFIX);
    // Another restore's safety backup written under the very name, between this run's look at the
    // name and its rename, when the name is still free then.
    std::set<std::string> meanwhile;
    std::size_t renames = 0;
    const auto another_restore = [&](int folder, const std::string& name) {
        ++renames;
        if (!name.starts_with(SAFETY_BACKUP_PREFIX)) return;
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, "autre", 5);
        ::close(fd);
        meanwhile.insert(name);
    };
    std::vector<Result<BackupResult>> runs;
    const bool filtered = without_noreplace_nor_links(
        [&] {
            for (int i = 0; i < 3; ++i) runs.push_back(backup_database(f.env, dir, "C", BackupKind::before_restore));
        },
        another_restore);
    if (!filtered) GTEST_SKIP() << "no seccomp filter here";
    // The filter saw each run's rename (the name taken, or the file put in place).
    EXPECT_GE(renames, 3u);

    std::set<std::string> made;
    for (const auto& r : runs) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::exists(r->fichier));
        EXPECT_EQ(fs::file_size(r->fichier), r->taille);
        made.insert(fs::path(r->fichier).filename().string());
    }
    EXPECT_EQ(made.size(), 3u);
    for (const auto& name : earlier) EXPECT_EQ(test_support::read_file(dir / name), "ancien") << name;
    for (const auto& name : meanwhile) EXPECT_EQ(test_support::read_file(dir / name), "autre") << name;
    EXPECT_EQ(names(dir).size(), earlier.size() + made.size() + meanwhile.size());
}
#endif

TEST(BackupRun, RotationLeavesAFileThatARunHolds) {
    // Another run's new file, held locked until it answers, is never deleted whatever its date.
    TempDir t;
    for (int i = 1; i <= 31; ++i) {
        write_file(t / fmt::format("backup_{:02}.sql.enc", i), "x");
        set_age(t / fmt::format("backup_{:02}.sql.enc", i), std::chrono::hours(i));
    }
    const int held = ::open((t / "backup_31.sql.enc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    rotate_backups(t.path);
    EXPECT_EQ(names(t.path).size(), 31u);
    ::close(held);
    rotate_backups(t.path);
    EXPECT_FALSE(names(t.path).contains("backup_31.sql.enc"));
}

TEST(BackupRun, RecentBackupWindowAndLeftovers) {
    TempDir t;
    const auto env = test_support::test_env(t / "no-connect.php");
    const fs::path dir = t / "backups";
    const std::string no_config = "Impossible de lire la configuration de la base : ";

    // A missing folder is created and the run goes on (here to the missing settings).
    auto fresh = backup_database(env, dir, "C", BackupKind::automatic);
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().starts_with(no_config));
    EXPECT_TRUE(fs::is_directory(dir));

    // Neither another extension nor a run's temporary file counts as recent.
    write_file(dir / "recent.sql", "x");
    write_file(dir / ".orvalis-backup-AbC123.part", "OVDBKP01");
    fs::remove(dir / ".orvalis-backup-AbC123.part");
    write_file(dir / ".orvalis-backup-dead02.part", "OVDBKP01");
    EXPECT_FALSE(backup_database(env, dir, "C", BackupKind::automatic));

    struct Case {
        const char* name;
        std::chrono::minutes age;
        bool skipped;
    };
    const Case cases[] = {
        {"backup_a.sql.enc", 29min, true},
        {"backup_a.sql.enc", 31min, false},
        {"avant_restauration_a.sql.enc", 29min, true},
        {"backup_a.sql.enc", -10min, true},  // a little ahead: another machine's clock
        // Far ahead, it was not written by this clock: it must not stop the automatic backups for good.
        {"backup_a.sql.enc", -std::chrono::duration_cast<std::chrono::minutes>(std::chrono::hours(24 * 365 * 70)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.age.count()));
        write_file(dir / c.name, "x");
        set_age(dir / c.name, c.age);
        auto r = backup_database(env, dir, "C", BackupKind::automatic);
        if (c.skipped) {
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->skipped);
            EXPECT_EQ(to_compact(to_json(*r)), R"({"fichier":"","taille":0,"duree_ms":0,"skipped":true})");
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(no_config));
        }
        // The other kinds are never skipped.
        for (const auto kind : {BackupKind::by_hand, BackupKind::before_restore, BackupKind::before_update})
            EXPECT_FALSE(backup_database(env, dir, "C", kind)) << static_cast<int>(kind);
        fs::remove(dir / c.name);
    }
}

TEST(BackupRun, OnlyRegularFilesAreBackups) {
    // Entries with a backup's name that are no regular file: never listed, never recent, never rotated.
    const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"folder", [](const fs::path& p) { write_file(p / "inside.txt", "i"); }},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a folder",
         [](const fs::path& p) {
             fs::create_directory(p.parent_path() / "target");
             fs::create_directory_symlink(p.parent_path() / "target", p);
         }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        TempDir t;
        const auto env = test_support::test_env(t / "no-connect.php");
        const fs::path dir = t / "backups";
        const fs::path odd = dir / "x.sql.enc";
        fs::create_directories(dir);
        make(odd);
        fs::last_write_time(odd, fs::file_time_type::clock::now() - 1min);

        EXPECT_TRUE(list_backups(dir).empty());
        auto r = backup_database(env, dir, "C", BackupKind::automatic);
        ASSERT_FALSE(r) << "skipped for a recent " << kind;
        EXPECT_TRUE(r.error().starts_with("Impossible de lire la configuration de la base : ")) << r.error();

        // The oldest of 31 by its time, yet no backup: the 30 files stay and so does it.
        for (int i = 1; i <= 30; ++i) {
            write_file(dir / fmt::format("backup_{:02}.sql.enc", i), "x");
            set_age(dir / fmt::format("backup_{:02}.sql.enc", i), std::chrono::hours(i));
        }
        std::error_code ec;
        fs::last_write_time(odd, fs::file_time_type::clock::now() - 1000h, ec);
        rotate_backups(dir);
        EXPECT_TRUE(fs::exists(fs::symlink_status(odd)));
        EXPECT_EQ(list_backups(dir).size(), 30u);
    }
}

TEST(BackupRun, SilentToolFailureSaysHowTheToolEnded) {
    TempDir t;
    write_file(t / "connect.php", "<?php define('DBUSER','u'); define('DBNAME','d');");
    const auto env = DbEnv{t / "connect.php", ToolSearch{{}, (t / "bin").string()}};
    const std::pair<const char*, const char*> cases[] = {
        {"kill -9 $$", "Sauvegarde échouée : mysqldump arrêté par le signal 9"},
        {"kill -TERM $$", "Sauvegarde échouée : mysqldump arrêté par le signal 15"},
        {"exit 3", "Sauvegarde échouée : mysqldump terminé avec le code 3"},
        {"printf ' \\n' >&2; exit 2", "Sauvegarde échouée : mysqldump terminé avec le code 2"},
        {"printf 'refus\\n' >&2; kill -9 $$", "Sauvegarde échouée : refus"},
    };
    for (const auto& [script, text] : cases) {
        SCOPED_TRACE(script);
        write_file(t / "bin" / "mysqldump", std::string("#!/bin/sh\n") + script + "\n");
        fs::permissions(t / "bin" / "mysqldump", fs::perms::owner_all);
        auto r = backup_database(env, t / "backups", "C", BackupKind::by_hand);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
}

TEST(BackupRun, TemporaryFilesOfKilledRunsAreRemoved) {
    TempDir t;
    const auto env = test_support::test_env(t / "no-connect.php");
    const fs::path dir = t / "b";
    write_file(dir / ".orvalis-backup-dead01.part", "OVDBKP01...");  // a killed run's
    write_file(dir / ".orvalis-backup-live01.part", "OVDBKP01...");  // a running one's: locked
    write_file(dir / ".orvalis-backup-new001.part", "");             // just created, not yet locked
    const int held = ::open((dir / ".orvalis-backup-live01.part").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // A FIFO with such a name is never opened (an open would release a writer waiting on it).
    const fs::path fifo = dir / ".orvalis-backup-fifo01.part";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);

    EXPECT_TRUE(list_backups(dir).empty());
    (void)backup_database(env, dir, "C", BackupKind::by_hand);
    const auto left = names(dir);
    EXPECT_FALSE(left.contains(".orvalis-backup-dead01.part"));
    EXPECT_TRUE(left.contains(".orvalis-backup-live01.part"));
    EXPECT_TRUE(left.contains(".orvalis-backup-new001.part"));
    EXPECT_TRUE(left.contains(fifo.filename().string()));
    char events[4096];
    EXPECT_EQ(::read(opens, events, sizeof events), -1) << "the FIFO was opened";
    ::close(opens);
    ::close(held);
}

TEST(BackupRun, ListingNewestTextFirst) {
    TempDir t;
    const auto base = fs::file_time_type::clock::now() - 10h;
    const auto whole = std::chrono::floor<std::chrono::seconds>(base);
    const std::pair<const char*, fs::file_time_type::duration> files[] = {
        {"a.sql.enc", 0s}, {"b.sql.enc", 500ms}, {"c.sql.enc", 250ms},
        {"d.sql.enc", 1s}, {"e.sql.enc", 1s},    {"f.txt", 2s},
    };
    for (const auto& [name, offset] : files) {
        write_file(t / name, name);
        fs::last_write_time(t / name, whole + offset);
    }
    fs::create_directories(t / "dossier.sql.enc");
    const auto list = list_backups(t.path);
    std::vector<std::string> order;
    for (const auto& e : list) order.push_back(e.nom);
    // d and e share their text and keep the listing's order between them.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
              (std::set<std::string>{"d.sql.enc", "e.sql.enc"}));
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"b.sql.enc", "c.sql.enc", "a.sql.enc"}));
    const auto& b = list[2];
    EXPECT_EQ(b.fichier, (t / "b.sql.enc").string());
    EXPECT_EQ(b.taille, 9u);
    EXPECT_TRUE(std::regex_match(b.date_iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.500[+-]\d\d:\d\d)")))
        << b.date_iso;
    EXPECT_TRUE(std::regex_match(b.date_humaine, std::regex(R"(\d\d/\d\d/\d{4} à \d\d:\d\d)"))) << b.date_humaine;
    EXPECT_TRUE(list_backups(t / "absent").empty());
}

// Real dumps from the private MariaDB.
class BackupDb : public test_support::MariaDbTest {
protected:
    void SetUp() override {
        MariaDbTest::SetUp();
        if (IsSkipped()) return;
        // Test processes run side by side: names of their own.
        source = copy_database("bk_src_" + std::to_string(::getpid()));
        restored_db = "bk_dst_" + std::to_string(::getpid());
        drop_at_end(restored_db);
        test_support::write_file(tmp / "connect.php", test_support::connect_php_text(db, source));
        fs::create_directories(tmp / "temp");
        env = test_support::test_env(tmp / "connect.php");
    }
    std::string source, restored_db;
    DbEnv env;
};

TEST_F(BackupDb, BackupDecryptsToADumpThatRestores) {
    const fs::path dir = tmp / "backups";
    auto r = backup_database(env, dir, db.code_app, BackupKind::by_hand);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->skipped);
    const fs::path file = r->fichier;
    EXPECT_EQ(file.parent_path(), dir);
    EXPECT_TRUE(
        std::regex_match(file.filename().string(), std::regex(R"(backup_\d{4}-\d\d-\d\d_\d\d-\d\d\.sql\.enc)")));
    EXPECT_EQ(r->taille, fs::file_size(file));
    EXPECT_EQ(read_backup_header_file(file).value().code, db.code_app);

    std::string dump;
    ASSERT_TRUE(decrypt_backup_file(file, db.code_app, [&](std::string_view p) -> Result<void> {
        dump.append(p);
        return {};
    }));
    EXPECT_NE(dump.find("CREATE TABLE `patients`"), std::string::npos);

    db.root_sql("CREATE DATABASE " + restored_db + " CHARACTER SET utf8mb4;");
    auto restored = run_mysql(env, DbConfig{db.host, db.port, db.user, db.password, restored_db}, {}, dump);
    ASSERT_TRUE(restored) << restored.error();
    const std::string q =
        "SELECT CONCAT_WS('|', id, nom, prenom, naissance, notes) FROM patients ORDER BY id; "
        "SELECT COUNT(*) FROM consultations; SELECT total_patient(1); SELECT COUNT(*) FROM information_schema.triggers "
        "WHERE trigger_schema = DATABASE();";
    EXPECT_EQ(db.root_sql(q, restored_db), db.root_sql(q, source));
    EXPECT_NE(db.root_sql(q, restored_db).find("😀"), std::string::npos);

    // A second run in the same minute replaces the file; nothing else is left behind.
    auto again = backup_database(env, dir, db.code_app, BackupKind::by_hand);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test_support::count_entries(dir), again->fichier == r->fichier ? 1u : 2u);
    EXPECT_EQ(test_support::count_entries(tmp / "temp"), 0u);

    auto safety = backup_database(env, dir, db.code_app, BackupKind::before_restore);
    ASSERT_TRUE(safety);
    EXPECT_TRUE(fs::path(safety->fichier).filename().string().starts_with("avant_restauration_2"));
}

TEST_F(BackupDb, FailedDumpLeavesNothing) {
    const fs::path dir = tmp / "backups";
    test_support::write_file(tmp / "connect.php", "<?php define('DBHOST','127.0.0.1'); define('DBPORT','" +
                                                      std::to_string(db.port) + "'); define('DBUSER','" + db.user +
                                                      "'); define('DBPASSWD','faux'); define('DBNAME','" + source +
                                                      "');");
    auto r = backup_database(env, dir, db.code_app, BackupKind::by_hand);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Sauvegarde échouée : ")) << r.error();
    EXPECT_NE(r.error().find("1045"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_EQ(test_support::count_entries(dir), 0u);
    EXPECT_EQ(test_support::count_entries(tmp / "temp"), 0u);

    const auto no_tool = DbEnv{env.connect_php, ToolSearch{{}, (tmp / "nothing").string()}};
    EXPECT_EQ(backup_database(no_tool, dir, "C", BackupKind::by_hand).error(),
              "Outil mysqldump introuvable. Vérifiez que MySQL est installé sur cette machine.");

    write_file(tmp / "plain", "x");
    EXPECT_TRUE(backup_database(env, tmp / "plain" / "sub", "C", BackupKind::by_hand)
                    .error()
                    .starts_with("Création du dossier de sauvegarde : "));
}

// A genuine dump of this machine's mysqldump, with its header line, a trigger, a routine and an
// event, restores through the restore's own client run; so does the same dump with CRLF line ends.
TEST_F(BackupDb, GenuineAndCrlfDumpsRestore) {
    db.root_sql("CREATE EVENT purge_journal ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM journal;", source);
    auto made = backup_database(env, tmp / "backups", db.code_app, BackupKind::by_hand);
    ASSERT_TRUE(made) << made.error();
    std::string dump;
    ASSERT_TRUE(decrypt_backup_file(made->fichier, db.code_app, [&](std::string_view p) -> Result<void> {
        dump.append(p);
        return {};
    }));
    if (dump.starts_with("/*M!999999")) {
        EXPECT_TRUE(dump.starts_with("/*M!999999\\- enable the sandbox mode */")) << dump.substr(0, 60);
    }
    EXPECT_NE(dump.find("DELIMITER ;;"), std::string::npos);
    std::string crlf;
    for (const char c : dump) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    const std::string q =
        "SELECT CONCAT_WS('|', id, nom, prenom, naissance, notes) FROM patients ORDER BY id; "
        "SELECT COUNT(*) FROM consultations; SELECT total_patient(1); "
        "SELECT ACTION_STATEMENT FROM information_schema.triggers WHERE trigger_schema = DATABASE(); "
        "SELECT EVENT_NAME, EVENT_DEFINITION, STATUS FROM information_schema.events WHERE event_schema = DATABASE();";
    const std::string expected = db.root_sql(q, source);
    EXPECT_NE(expected.find("purge_journal"), std::string::npos);
    for (const auto* text : {&dump, &crlf}) {
        SCOPED_TRACE(text == &dump ? "LF" : "CRLF");
        db.root_sql("DROP DATABASE IF EXISTS " + restored_db + "; CREATE DATABASE " + restored_db +
                    " CHARACTER SET utf8mb4;");
        const fs::path file = tmp / "dump.sql.enc";
        write_file(file, encrypt_backup(*text, db.code_app).value());
        const DbSession into(env, DbConfig{db.host, db.port, db.user, db.password, restored_db});
        auto r = restore_database(into, file.string(), tmp / "backups", std::nullopt, db.code_app);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(db.root_sql(q, restored_db), expected);
    }
}

// A forged backup (anyone who knows the practice code, which every backup carries in clear, can
// make one) runs as SQL only: each command of the client's help is refused and fails the restore
// before the statements after it run, while the dumps' own header, DELIMITER and \C still work,
// and LOAD DATA LOCAL never opens the user's file.
TEST_F(BackupDb, ForgedDumpRunsOnlySql) {
    const auto traces = test_support::make_client_command_traces(tmp.path);
    const test_support::ScopedEditor editor(traces.editor);
    const fs::path file = tmp / "forged.sql.enc";
    const DbSession session(env);
    const auto restore = [&](const std::string& dump) {
        write_file(file, encrypt_backup(dump, db.code_app).value());
        return restore_database(session, file.string(), tmp / "backups", std::nullopt, db.code_app);
    };
    // What the restore left in journal, which is then emptied for the next one.
    const auto rows = [&] { return db.root_sql("SELECT quoi FROM journal ORDER BY id; DELETE FROM journal;", source); };
    rows();
    for (const auto& line : test_support::refused_client_commands(traces)) {
        SCOPED_TRACE(line);
        auto r = restore(test_support::around(line));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Restauration échouée : ")) << r.error();
        EXPECT_EQ(rows(), "avant\n");
        EXPECT_FALSE(fs::exists(traces.mark));
    }
    for (const auto& input : test_support::kept_client_command_inputs(source)) {
        SCOPED_TRACE(input);
        auto r = restore(input);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(rows(), "avant\naprès\n");
    }

    const test_support::SecretWatch watch(traces);
    ASSERT_TRUE(watch.watching());
    auto r = restore(test_support::load_data_local(traces));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Restauration échouée : ")) << r.error();
    EXPECT_FALSE(watch.touched()) << "the user's file was opened";
    EXPECT_EQ(db.root_sql("SELECT COUNT(*) FROM fuite", source), "0\n");
    EXPECT_EQ(rows(), "");
    EXPECT_FALSE(fs::exists(tmp / "backups"));  // no code of the installation: no safety backup
}

TEST(BackupRun, GatheredDumpPipeDeliversEverything) {
    // Many small writes, as mysqldump makes them, then standard error and a non-zero exit.
    platform::ProcessSpec spec{"/bin/sh",
                               {"-c",
                                "i=0; while [ $i -lt 3000 ]; do echo \"ligne $i\"; i=$((i+1)); done; "
                                "head -c 3000000 /dev/zero; echo fin >&2; exit 4"},
                               {},
                               {}};
    std::string out;
    const platform::StreamSink sink = [&](std::string_view p) -> Result<void> {
        out.append(p);
        return {};
    };
    auto r = platform::run_process_streaming(spec, nullptr, sink, platform::StreamTuning{1 << 20, 2ms});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, 4);
    EXPECT_EQ(r->err, "fin\n");
    EXPECT_EQ(out.size(), 31890u + 3000000u);  // "ligne 0\n" to "ligne 2999\n", then the zeros
    EXPECT_TRUE(out.starts_with("ligne 0\nligne 1\n"));
}
