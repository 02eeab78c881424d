#include "scheduler/schedule.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "runtime/runtime.hpp"
#include "util/time.hpp"

namespace orvalis::scheduler {
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<ScheduleTime> parse_schedule_time(std::string_view time) {
    const auto colon = time.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = time.substr(0, colon);
    const auto minute = time.substr(colon + 1);
    if (minute.find(':') != std::string_view::npos) return std::nullopt;
    return ScheduleTime{parse_u32(hour), parse_u32(minute)};
}

unsigned weekday_monday0(const std::tm& local) { return static_cast<unsigned>((local.tm_wday + 6) % 7); }

bool schedule_matches(std::string_view time, const std::vector<std::uint8_t>& days, const std::tm& local) {
    const auto t = parse_schedule_time(time);
    if (!t || !t->hour || !t->minute) return false;
    if (*t->hour != static_cast<std::uint32_t>(local.tm_hour)) return false;
    if (*t->minute != static_cast<std::uint32_t>(local.tm_min)) return false;
    const unsigned wd = weekday_monday0(local);
    return std::any_of(days.begin(), days.end(), [&](std::uint8_t d) { return d == wd; });
}

SchedulerClock system_scheduler_clock() {
    return SchedulerClock{
        .now = [] { return std::chrono::system_clock::now(); },
        .local = [](std::chrono::system_clock::time_point t) { return timefmt::local_tm(t); },
        .sleep = [](std::chrono::nanoseconds d) -> asio::awaitable<void> { co_await runtime::sleep_for(d); },
    };
}

asio::awaitable<void> run_minute_loop(SchedulerClock clock, MinuteCheck check) {
    using namespace std::chrono;
    co_await clock.sleep(SCHEDULER_PERIOD);
    std::optional<system_clock::time_point> last_minute;
    for (;;) {
        const auto now = clock.now();
        // Minutes of the system clock are the local clock's minutes: every time zone in use is a
        // whole number of minutes away from UTC.
        const auto minute = floor<minutes>(now);
        // An early wake-up reads the minute already checked and only waits again; a clock set
        // back reads an earlier minute, which is a new one.
        if (minute != last_minute) {
            last_minute = minute;
            try {
                co_await check(now);
            } catch (...) {
            }
            // A check that ran into the next minute is followed at once by that minute's check.
            continue;
        }
        co_await clock.sleep(duration_cast<nanoseconds>(minute + minutes(1) - now));
    }
}

}  // namespace orvalis::scheduler
