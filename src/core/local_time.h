// The clock the program reads and a local date and time with its zone, as a
// page-load row takes it. Plain values; the platform layer fills them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brimvane {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Local date and time with the zone, as taken for a page-load row.
struct LocalTime {
    int64_t utcSeconds = 0;  // the moment, in seconds since the epoch
    int64_t picos = 0;       // fraction of the second
    int64_t offsetSeconds = 0;  // local time minus UTC
    std::string zoneName;       // "" when the platform reports none
};

}  // namespace brimvane
