#include "scheduler/scheduler.hpp"

#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/params.hpp"

namespace orvalis::scheduler {
namespace fs = std::filesystem;

asio::awaitable<void> scheduled_check(SchedulerEnv env, fs::path config_dir, std::tm local) {
    if (!platform::is_server_machine(env.inst)) co_return;
    auto place = backup::backup_place(config_dir, env.folders, env.inst);
    if (!place || !place->params.schedule.enabled) co_return;
    if (!schedule_matches(place->params.schedule.time, place->params.schedule.days, local)) co_return;

    // In turn with the close and quit backups: the recent-backup test then sees their files.
    auto lease = co_await env.gate->acquire();
    auto backing_up = backup::auto_backup_task(env.rt, backup::make_db_env(env.inst), std::move(place->folder));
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
