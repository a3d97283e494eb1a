#include "display_ctl/store/local_time_posix.h"

#include <time.h>

namespace display_ctl {

namespace {

LocalTime toLocal(std::int64_t seconds) {
    const time_t instant = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&instant, &local) == nullptr) return {std::chrono::sys_days{}, 0};
    const std::chrono::year_month_day date{std::chrono::year{local.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    return {std::chrono::sys_days{date}, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec};
}

std::int64_t fromLocal(std::chrono::sys_days date, int secondOfDay) {
    const std::chrono::year_month_day ymd{date};
    struct tm local {};
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = secondOfDay / 3600;
    local.tm_min = secondOfDay % 3600 / 60;
    local.tm_sec = secondOfDay % 60;
    // Let the zone decide whether summer time applies. For a time the clock
    // skips, mktime reads it with the offset before the skip, which lands
    // after the skip; a time the clock passes twice is one of them, once.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&local));
}

}  // namespace

LocalCalendar systemLocalCalendar() { return {toLocal, fromLocal}; }

std::int64_t systemCalendarSeconds() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace display_ctl
