// One minute's check against the private MariaDB: a real backup, or nothing.
#include <gtest/gtest.h>

#include <future>

#include "support/test_db.hpp"
#include "scheduler/scheduler.hpp"

using namespace orvalis;
using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// 2025-03-12 is a Wednesday.
std::tm reading(int day_offset, int hour, int minute) {
    // Builds the instant in UTC and converts it with gmtime_r, so the std::tm does not depend on
    // the machine's time zone. Offset 3 gives the Saturday case.
    const std::time_t tt = system_clock::to_time_t(sys_days{2025y / 3 / 12} + days(day_offset) + hours(hour) +
                                                   minutes(minute));
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

// Each test gets a copy of the database named after the process id, so parallel test processes
// never share one. It also gets an installation root whose connect.php points at that copy.
class ScheduledCheck : public test_support::MariaDbTest {
protected:
    void SetUp() override {
        MariaDbTest::SetUp();
        // When the base fixture skipped, there is no server and nothing else is set up.
        if (IsSkipped()) return;
        database = copy_database("sched_" + std::to_string(::getpid()));
        test_support::write_file(root() / "htdocs/app/model/connect.php", test_support::connect_php_text(db, database));
        fs::create_directories(tmp / "temp");
    }
    fs::path root() const { return tmp / "orvalis"; }
    fs::path backups() const { return tmp / "backups"; }

    // Splices the schedule text in as raw JSON next to backup_dir.
    void params(const std::string& schedule) {
        test_support::write_file(tmp / "config/params.json",
                                 "{\"backup_dir\": \"" + backups().string() + "\", \"schedule\": " + schedule + "}");
    }

    // A missing backup folder counts as zero, since a check that backs nothing up may never create
    // it.
    size_t backup_files() const {
        std::error_code ec;
        if (!fs::is_directory(backups(), ec)) return 0;
        return test_support::count_entries(backups());
    }

    // Runs one scheduled_check with the given local time on a two-thread runtime. It blocks until
    // the coroutine sets the promise and fails if that takes more than 60 seconds.
    void check(const std::tm& local) {
        runtime::Runtime rt(2, 2);
        platform::UserFolders folders{tmp / "config", tmp / "documents", tmp / "temp", fail("")};
        scheduler::SchedulerEnv env{rt, platform::make_installation(root()), folders,
                                    std::make_shared<scheduler::BackupGate>()};
        std::promise<void> done;
        rt.spawn([&]() -> asio::awaitable<void> {
            co_await scheduler::scheduled_check(env, tmp / "config", local);
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }

    std::string database;
};

}  // namespace

TEST_F(ScheduledCheck, BackupOnlyInTheScheduledMinute) {
    // In the schedule days Monday is 0, so the Wednesday readings at offset 0 match day 2, as the
    // short-form case shows.
    const std::string on = R"({"enabled": true, "time": "19:00", "days": [0, 1, 2, 3, 4]})";
    struct Case {
        const char* what;
        std::string schedule;  // empty: no params.json
        std::tm local;
        bool backup;
    };
    const Case cases[] = {
        {"scheduled minute", on, reading(0, 19, 0), true},
        {"next minute", on, reading(0, 19, 1), false},
        {"Saturday", on, reading(3, 19, 0), false},
        {"disabled", R"({"enabled": false, "time": "19:00"})", reading(0, 19, 0), false},
        {"defaults", "", reading(0, 19, 0), false},
        {"invalid params.json", R"({"enabled": null})", reading(0, 19, 0), false},
        {"short form of the time", R"({"enabled": true, "time": "7:5", "days": [2]})", reading(0, 7, 5), true},
    };
    // Each case starts with no backups and no params.json, so nothing is left over from the case
    // before.
    for (const auto& c : cases) {
        fs::remove_all(backups());
        fs::remove(tmp / "config/params.json");
        // An empty schedule leaves the file absent, so the defaults apply, and they do not back
        // up.
        if (!c.schedule.empty()) params(c.schedule);
        check(c.local);
        EXPECT_EQ(backup_files(), c.backup ? 1u : 0u) << c.what;
    }

    // A backup written 10 minutes ago (at a window close, say) makes the run skip without a dump.
    fs::remove_all(backups());
    params(on);
    test_support::write_file(backups() / "backup_ferme.sql.enc", "x");
    // The file's age is set to 10 minutes. Finding one file afterwards means no second dump was
    // written.
    test_support::set_age(backups() / "backup_ferme.sql.enc", 10min);
    check(reading(0, 19, 0));
    EXPECT_EQ(backup_files(), 1u);

    // Not the server machine: nothing, even in the scheduled minute.
    fs::remove_all(backups());
    // Once the installation root is moved, root() no longer exists, so the machine does not count
    // as the server.
    fs::rename(root(), tmp / "ailleurs");
    check(reading(0, 19, 0));
    EXPECT_EQ(backup_files(), 0u);
}
