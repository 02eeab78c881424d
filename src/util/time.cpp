/*
 * Turns system-clock instants into local broken-down time, formatted either through a strftime
 * pattern or as RFC 3339 text. Each function first splits the instant into whole seconds and a
 * nanosecond remainder, then asks localtime_r for the system time zone.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace orvalis::timefmt {
namespace {

struct Split {
    std::time_t seconds;
    long long nanos;  // 0 to 999,999,999
};

Split split(Clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long s = ns / 1'000'000'000;
    long long rem = ns % 1'000'000'000;
    // Truncating division leaves a negative remainder before the epoch: -1,500,000,000 ns gives s
    // = -1, rem = -500,000,000, corrected here to s = -2, rem = 500,000,000.
    if (rem < 0) {
        rem += 1'000'000'000;
        --s;
    }
    return {static_cast<std::time_t>(s), rem};
}

}  // namespace

std::tm local_tm(Clock::time_point t) {
    const Split sp = split(t);
    std::tm tm{};
    localtime_r(&sp.seconds, &tm);
    return tm;
}

std::string format_local(Clock::time_point t, const char* format) {
    const std::tm tm = local_tm(t);
    char buf[256];
    // strftime returns 0 when the text does not fit in 256 bytes, giving an empty string.
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string rfc3339_local(Clock::time_point t) {
    const Split sp = split(t);
    std::tm tm{};
    localtime_r(&sp.seconds, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (sp.nanos != 0) {
        // For example, 120,000,000 ns gives ".120" and 5,000 ns gives ".000005".
        if (sp.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", sp.nanos / 1'000'000);
        else if (sp.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", sp.nanos / 1'000);
        else
            out += fmt::format(".{:09}", sp.nanos);
    }
    // tm_gmtoff is in seconds east of UTC: -12,600 becomes "-03:30".
    const long off = tm.tm_gmtoff;
    const long mag = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
    return out;
}

}  // namespace orvalis::timefmt
