#include "scheduler/scheduler.hpp"

#include "legacy/backup/mysql_tools.hpp"
#include "legacy/backup/params.hpp"

namespace orvalis::scheduler {
namespace fs = std::filesystem;

asio::awaitable<runtime::TaskResult<Result<backup::BackupResult>>> scheduled_backup_task(runtime::Runtime& rt,
                                                                                         backup::DbSession db,
                                                                                         fs::path folder,
                                                                                         std::string code) {
    auto fn = [db = std::move(db), folder = std::move(folder), code = std::move(code)] {
        return backup::backup_database(db, folder, code, std::nullopt, true);
    };
    auto r = co_await runtime::run_blocking(rt, std::move(fn));
    co_return r;
}

asio::awaitable<void> scheduled_check(SchedulerEnv env, fs::path config_dir, std::tm local) {
    if (!platform::is_server_machine(env.inst)) co_return;
    auto params = backup::read_params(config_dir);
    if (!params || !params->schedule.enabled) co_return;
    if (!schedule_matches(params->schedule.time, params->schedule.days, local)) co_return;
    fs::path folder = backup::resolve_backup_dir(*params, env.folders, env.inst);

    // In turn with the close and quit backups: the recent-backup test then sees their files.
    auto lease = co_await env.gate->acquire();
    const backup::DbSession db(backup::make_db_env(env.inst));
    auto code_task = backup::read_code_app_task(env.rt, db);
    auto code = co_await std::move(code_task);
    if (!code || !*code) co_return;
    auto backup_task = scheduled_backup_task(env.rt, db, std::move(folder), std::move(**code));
    (void)co_await std::move(backup_task);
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
