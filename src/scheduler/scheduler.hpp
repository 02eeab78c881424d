#pragma once
// The scheduled-backup loop: once a minute, on the server machine, a backup when the schedule of
// params.json says so. Every outcome is dropped.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "legacy/backup/backup.hpp"
#include "platform/installation.hpp"
#include "platform/user_folders.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/gate.hpp"
#include "scheduler/schedule.hpp"

namespace orvalis::scheduler {

// What a check reads afresh each time, and the gate it shares with the other automatic backups.
struct SchedulerEnv {
    runtime::Runtime& rt;
    platform::Installation inst;
    platform::UserFolders folders;
    std::shared_ptr<BackupGate> gate;
};

// Never returns. One check per clock minute (see run_minute_loop).
asio::awaitable<void> run_scheduler(SchedulerEnv env, std::filesystem::path config_dir,
                                    SchedulerClock clock = system_scheduler_clock());

// One minute's check with its local reading: server machine, settings, schedule, then the
// practice code and the backup, in the gate's turn.
asio::awaitable<void> scheduled_check(SchedulerEnv env, std::filesystem::path config_dir, std::tm local);

}  // namespace orvalis::scheduler
