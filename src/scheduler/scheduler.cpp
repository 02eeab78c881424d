#include "scheduler/scheduler.hpp"

#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/params.hpp"

namespace orvalis::scheduler {
namespace fs = std::filesystem;

namespace {

// Never shown: the check drops every outcome.
constexpr const char* CANCELLED_TEXT = "Tâche planifiée annulée";

}  // namespace

asio::awaitable<void> scheduled_check(SchedulerEnv env, fs::path config_dir, std::tm local) {
    if (!platform::is_server_machine(env.inst)) co_return;
    auto place = backup::backup_place(config_dir, env.folders, env.inst);
    if (!place || !place->params.schedule.enabled) co_return;
    if (!schedule_matches(place->params.schedule.time, place->params.schedule.days, local)) co_return;

    // In turn with the close and quit backups: the recent-backup test then sees their files.
    auto lease = co_await env.gate->acquire();
    const backup::DbSession db(backup::make_db_env(env.inst));
    auto reading = backup::read_code_app_task(env.rt, db, CANCELLED_TEXT);
    auto code = co_await std::move(reading);
    if (!code) co_return;
    auto backing_up = backup::backup_task(env.rt, db, std::move(place->folder), std::move(*code),
                                          backup::BackupKind::automatic, CANCELLED_TEXT);
    (void)co_await std::move(backing_up);
}

asio::awaitable<void> run_scheduler(SchedulerEnv env, fs::path config_dir, SchedulerClock clock) {
    const auto local = clock.local;
    MinuteCheck check = [env, config_dir, local](std::chrono::system_clock::time_point now) {
        return scheduled_check(env, config_dir, local(now));
    };
    auto loop = run_minute_loop(std::move(clock), std::move(check));
    co_await std::move(loop);
}

}  // namespace orvalis::scheduler
