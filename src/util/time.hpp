#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace orvalis::timefmt {

using Clock = std::chrono::system_clock;

// Local broken-down time of an instant (the system's time zone).
std::tm local_tm(Clock::time_point t);

// strftime-style formatting in local time ("%Y-%m-%d_%H-%M").
std::string format_local(Clock::time_point t, const char* format);

// RFC 3339 in local time: seconds always, a fraction of 3, 6 or 9 digits only when not zero
// (the fewest that hold it), and the numeric offset "+hh:mm" (never "Z").
std::string rfc3339_local(Clock::time_point t);

}  // namespace orvalis::timefmt
