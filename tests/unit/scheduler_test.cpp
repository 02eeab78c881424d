#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <stdexcept>

#include "scheduler/schedule.hpp"

using namespace orvalis::scheduler;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// 2025-03-12 is a Wednesday; readings are taken in UTC so the tests do not depend on the zone.
std::tm reading(int wday_offset, int hour, int minute, int second = 30) {
    const auto t = sys_days{2025y / 3 / 12} + days(wday_offset) + hours(hour) + minutes(minute) + seconds(second);
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

const std::vector<std::uint8_t> WEEKDAYS{0, 1, 2, 3, 4};

}  // namespace

TEST(ScheduleTime, ReadingOfTime) {
    struct Case {
        const char* time;
        int hour, minute;  // the clock minute tried
        bool matches;
    };
    const Case cases[] = {
        {"19:00", 19, 0, true},     {"7:5", 7, 5, true},
        {"07:05", 7, 5, true},      {"19:0", 19, 0, true},
        {"+19:+00", 19, 0, true},   {"0019:000", 19, 0, true},
        {"19:00", 19, 1, false},    {"19:00", 18, 0, false},
        {" 19:00", 19, 0, false},   {"19:00 ", 19, 0, false},
        {"19h00", 19, 0, false},    {"1900", 19, 0, false},
        {"19:00:00", 19, 0, false}, {"24:00", 0, 0, false},
        {"19:60", 20, 0, false},    {"-19:00", 19, 0, false},
        {"++19:00", 19, 0, false},  {"+:00", 0, 0, false},
        {":00", 0, 0, false},       {"19:", 19, 0, false},
        {"", 0, 0, false},          {"4294967315:00", 19, 0, false},  // beyond 32 bits, not taken modulo
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_matches(c.time, WEEKDAYS, reading(0, c.hour, c.minute)), c.matches)
            << '"' << c.time << "\" at " << c.hour << ':' << c.minute;

    auto big = parse_schedule_time("4294967295:+0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->hour, 4294967295u);
    EXPECT_EQ(big->minute, 0u);
    EXPECT_FALSE(parse_schedule_time("19:00:00"));
    EXPECT_FALSE(parse_schedule_time("19h00"));
    auto blank = parse_schedule_time(" 19:00");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->hour);
}

TEST(ScheduleTime, Weekdays) {
    struct Case {
        std::vector<std::uint8_t> days;
        int day_offset;  // from Wednesday
        bool matches;
    };
    const Case cases[] = {
        {WEEKDAYS, -2, true},  // Monday
        {WEEKDAYS, 2, true},   // Friday
        {WEEKDAYS, 3, false},  // Saturday
        {WEEKDAYS, 4, false},  // Sunday
        {{6}, 4, true},        // Sunday is 6
        {{}, 0, false},       {{7, 255}, 0, false}, {{2, 2, 2}, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_matches("19:00", c.days, reading(c.day_offset, 19, 0)), c.matches)
            << "offset " << c.day_offset;
}

namespace {

struct Horizon {};

// A clock that only moves when the loop sleeps or a check spends time; reading it past `end`
// ends the loop.
struct FakeClock {
    system_clock::time_point now;
    system_clock::time_point end;

    SchedulerClock clock() {
        return SchedulerClock{
            .now =
                [this] {
                    if (now > end) throw Horizon{};
                    return now;
                },
            .local =
                [](system_clock::time_point t) {
                    const std::time_t tt = system_clock::to_time_t(t);
                    std::tm tm{};
                    gmtime_r(&tt, &tm);
                    return tm;
                },
            .sleep = [this](nanoseconds d) -> asio::awaitable<void> {
                if (d <= nanoseconds::zero()) throw std::logic_error("sleep without a pause");
                now += duration_cast<system_clock::duration>(d);
                co_return;
            },
        };
    }
};

// Runs the loop from `start` for `span`; answers the reading given to each check.
std::vector<system_clock::time_point> drive(system_clock::time_point start, system_clock::duration span,
                                            const std::function<void(FakeClock&)>& during_check) {
    FakeClock fc{start, start + span};
    std::vector<system_clock::time_point> seen;
    asio::io_context io;
    asio::co_spawn(io,
                   run_minute_loop(fc.clock(),
                                   [&](system_clock::time_point t) -> asio::awaitable<void> {
                                       seen.push_back(t);
                                       during_check(fc);
                                       co_return;
                                   }),
                   [](const std::exception_ptr&) {});
    io.run();
    return seen;
}

}  // namespace

TEST(SchedulerLoop, OneCheckInEveryMinute) {
    // Check durations from nothing to longer than a minute; starts at awkward moments in the
    // minute. The old pacing (60 s after the end of each check) drifts and skips minutes.
    const auto base = sys_days{2025y / 3 / 12} + 18h + 57min;
    struct Case {
        system_clock::duration offset;  // start, after 18:57
        system_clock::duration cost;    // how long each check lasts
    };
    const Case cases[] = {
        {0s, 0s},
        {30s + 500ms, 1500ms},
        {1min + 59s + 500ms, 1s},  // a check at 18:59:59.5 runs into 19:00
        {17s, 59s + 900ms},
        {45s, 0s},
    };
    for (const auto& c : cases) {
        const auto start = base + c.offset;
        auto seen = drive(start, 3h, [&](FakeClock& fc) { fc.now += c.cost; });
        ASSERT_FALSE(seen.empty());
        EXPECT_GE(seen.front() - start, SCHEDULER_PERIOD);
        EXPECT_LT(seen.front() - start, SCHEDULER_PERIOD + 1s);
        std::map<system_clock::time_point, int> per_minute;
        for (auto t : seen) ++per_minute[floor<minutes>(t)];
        const auto first_minute = floor<minutes>(seen.front());
        const auto last_minute = floor<minutes>(seen.back());
        EXPECT_EQ(per_minute.size(), static_cast<size_t>((last_minute - first_minute) / 1min + 1))
            << "a minute without a check, start +" << duration_cast<milliseconds>(c.offset).count();
        for (auto [m, n] : per_minute) EXPECT_EQ(n, 1);
        EXPECT_TRUE(per_minute.contains(base + 3min)) << "19:00 passed without a check";
        // After the first, every check that follows a pause falls at the start of its minute.
        if (c.cost == 0s) {
            for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], floor<minutes>(seen[i]));
        }
    }
}

TEST(SchedulerLoop, LongChecksSkipOnlyTheMinutesTheyFill) {
    const auto start = sys_days{2025y / 3 / 12} + 19h;
    auto seen = drive(start, 30min, [](FakeClock& fc) { fc.now += 150s; });
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i] - seen[i - 1], 150s);  // the next check comes as soon as one ends
        EXPECT_NE(floor<minutes>(seen[i]), floor<minutes>(seen[i - 1]));
    }
}

TEST(SchedulerLoop, ClockSetBackAndFailingChecksKeepTheLoopGoing) {
    const auto start = sys_days{2025y / 3 / 12} + 2h;
    int calls = 0;
    auto seen = drive(start, 2h, [&](FakeClock& fc) {
        if (++calls == 5) fc.now -= 1h;  // daylight saving time ends
        if (calls % 3 == 0) throw std::runtime_error("check failed");
    });
    ASSERT_GE(seen.size(), 6u);
    EXPECT_LT(seen[5], seen[4]);
    EXPECT_LE(seen[5] - floor<minutes>(seen[4] - 1h), 1min);  // no stall after the jump
    EXPECT_GT(seen.size(), 100u);                             // two hours of checks despite the failures
}
