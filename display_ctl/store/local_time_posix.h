// The machine's local time (its TZ, or /etc/localtime) for the programme's
// opening hours: localtime_r and mktime by calendar date.
#pragma once

#include "display_ctl/store/programme.h"

namespace display_ctl {

LocalCalendar systemLocalCalendar();

// The system's calendar clock, in seconds since the epoch (what faketime moves).
std::int64_t systemCalendarSeconds();

}  // namespace display_ctl
