// When a scheduled event of the configuration falls due, decided from the event and one given local
// date-time, so that the scan can be driven by any clock. Invariant: nothing here reads the clock.
#pragma once

#include "engine/server/config/serverconfig.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

// The run kinds of a scheduled event.
inline constexpr uint8_t kEventOnce = 0;
inline constexpr uint8_t kEventHours = 1;
inline constexpr uint8_t kEventDays = 2;
inline constexpr uint8_t kEventWeeks = 3;
inline constexpr uint8_t kEventMonthly = 4;
inline constexpr uint8_t kEventMinutes = 5;

// True when `event` is due at `now` (local time).
bool IsEventDue(const TConfigEvent& event, TDateTime now);
// What becomes the last run when a run started at `now` completes: for the minute and hour kinds
// `now` to the whole minute below it, for the others today's start time (yesterday's before it).
TDateTime EventRunStamp(const TConfigEvent& event, TDateTime now);

}  // namespace vaskor
