#pragma once
// The schedule's rules, apart from the loop's work: how `time` reads, when a local reading
// matches, and the minute clock that paces the checks.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace orvalis::scheduler {

// The pause before the first check.
inline constexpr std::chrono::seconds SCHEDULER_PERIOD{60};

// `time` split at its colon; a part that cannot be read as a number is none and never matches.
struct ScheduleTime {
    std::optional<std::uint32_t> hour;
    std::optional<std::uint32_t> minute;
};

// None unless `time` has exactly two parts around one colon. Each part: decimal digits, one
// leading "+" allowed, leading zeros allowed, within 32 bits.
std::optional<ScheduleTime> parse_schedule_time(std::string_view time);

// Monday = 0 up to Sunday = 6.
unsigned weekday_monday0(const std::tm& local);

// Whether a local reading falls in the scheduled minute of one of `days`.
bool schedule_matches(std::string_view time, const std::vector<std::uint8_t>& days, const std::tm& local);

// The clocks the loop reads, injected so tests drive it without waiting.
struct SchedulerClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::tm(std::chrono::system_clock::time_point)> local;
    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

SchedulerClock system_scheduler_clock();

using MinuteCheck = std::function<asio::awaitable<void>(std::chrono::system_clock::time_point)>;

// Paces `check`: the first call no earlier than SCHEDULER_PERIOD after the start, then one call
// at the start of every clock minute, never two calls in the same minute, however long a call
// takes. Each call is given the reading that placed it in its minute. An exception from a call
// is dropped; the loop never ends by itself.
asio::awaitable<void> run_minute_loop(SchedulerClock clock, MinuteCheck check);

}  // namespace orvalis::scheduler
