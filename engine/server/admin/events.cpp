// The scheduled events: the rules that make an event due at a given local time, the scan the event
// timer runs and the thread that hands one run to the host. Invariant: the scan claims an event (its
// running flag) before its thread exists, so no event ever has two runs at a time.
#include "engine/server/admin/events.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/steps.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

constexpr double kMsPerDay = 86400000.0;

int64_t DayOf(TDateTime value) {
  return static_cast<int64_t>(std::floor(value));
}

// Milliseconds since midnight, the fraction read the way the date part is.
int64_t TimeOf(TDateTime value) {
  const int64_t ms = std::llround((value - std::floor(value)) * kMsPerDay);
  return ms >= static_cast<int64_t>(kMsPerDay) ? static_cast<int64_t>(kMsPerDay) - 1 : ms;
}

// Whole units of `unitMs` from `last` to `now`, truncated toward zero; never run counts as ever.
int64_t Elapsed(TDateTime last, TDateTime now, double unitMs) {
  if (last == 0) return INT64_MAX;
  const double days = static_cast<double>(DayOf(now) - DayOf(last));
  const double ms = static_cast<double>(TimeOf(now) - TimeOf(last));
  return static_cast<int64_t>(std::trunc((days * kMsPerDay + ms) / unitMs));
}

// Weeks counted from Sunday; day 0 of the calendar is a Saturday.
int64_t WeekOf(int64_t day) {
  const int64_t shifted = day + 6;
  return shifted >= 0 ? shifted / 7 : (shifted - 6) / 7;
}

bool SelectorMatches(const TConfigEvent& event, TDateTime now) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodeDate(now, year, month, day);
  const uint8_t selector = event.DaySelector;
  if (selector >= 1 && selector <= 31) return day == selector;
  if (selector < 32 || selector > 36 || DayOfWeek(now) != event.Weekday) return false;
  if (selector == 36) return day + 7 > DaysInMonth(year, month);
  return (day - 1) / 7 + 1 == selector - 31;
}

// The start of the day's run: today at the start time, or yesterday's before it.
TDateTime DayStamp(const TConfigEvent& event, TDateTime now) {
  const int64_t start = TimeOf(event.StartTime);
  int64_t day = DayOf(now);
  if (TimeOf(now) < start) --day;
  return static_cast<double>(day) + static_cast<double>(start) / kMsPerDay;
}

}  // namespace

bool IsEventDue(const TConfigEvent& event, TDateTime now) {
  // A last run ahead of the clock (the clock was put back) is never overtaken by counting.
  if (event.LastRun != 0 && event.LastRun > now) return false;
  const int64_t time = TimeOf(now);
  const int64_t day = DayOf(now);
  // An end before the start is a window that never opens, not one that wraps past midnight.
  if (time < TimeOf(event.StartTime) || time > TimeOf(event.EndTime)) return false;
  if (day < DayOf(event.StartDate) || day > DayOf(event.EndDate)) return false;
  // Day-based kinds run once on a day they are due, whatever the number of scans in the window.
  const bool ranToday = event.LastRun != 0 && event.LastRun >= DayStamp(event, now);
  const int64_t interval = event.Interval;
  switch (event.RunKind) {
    case kEventOnce:
      return event.LastRun == 0;
    case kEventMinutes:
      return Elapsed(event.LastRun, now, 60000.0) >= interval;
    case kEventHours:
      return Elapsed(event.LastRun, now, 3600000.0) >= interval;
    case kEventDays:
      return !ranToday && Elapsed(event.LastRun, now, kMsPerDay) >= interval;
    case kEventWeeks: {
      if (ranToday || !event.Days[static_cast<size_t>(DayOfWeek(now) - 1)]) return false;
      // Flagged days of every n-th week, the weeks counted from the week of the start date.
      const int64_t every = interval == 0 ? 1 : interval;
      const int64_t weeks = WeekOf(day) - WeekOf(DayOf(event.StartDate));
      return weeks % every == 0;
    }
    case kEventMonthly: {
      int year = 0;
      int month = 0;
      int dayOfMonth = 0;
      DecodeDate(now, year, month, dayOfMonth);
      return !ranToday && event.Months[static_cast<size_t>(month - 1)] && SelectorMatches(event, now);
    }
    default:
      return false;
  }
}

TDateTime EventRunStamp(const TConfigEvent& event, TDateTime now) {
  if (event.RunKind == kEventMinutes || event.RunKind == kEventHours) {
    // To the whole minute: scans a minute apart then count whole minutes, so the runs do not drift
    // later by the scan's own lateness.
    const int64_t minute = TimeOf(now) / 60000;
    return static_cast<double>(DayOf(now)) + static_cast<double>(minute * 60000) / kMsPerDay;
  }
  return DayStamp(event, now);
}

// ---------------------------------------------------------------------------------------------
// The scan and the runs

void TDataServer::CheckScheduledEvents(TDateTime now) {
  std::vector<std::string> names;
  config_->GetEventNames(names);
  for (const std::string& name : names) {
    TConfigEvent event;
    if (!config_->GetEvent(name, event) || event.Running || !IsEventDue(event, now)) continue;
    // Claimed here, before the thread exists: the next scan cannot start it again.
    if (!config_->ClaimEventRun(name, EventRunStamp(event, now))) continue;
    try {
      StartEventThread(name);
    } catch (...) {
      config_->SetEventRunning(name, false);
      Log(lcError, leScheduledEvent,
          "Scheduled event " + name + " error [" + FailureMessage(std::current_exception()) + "]");
    }
  }
}

void TDataServer::StartEventThread(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    ++eventThreads_;
  }
  try {
    std::thread([this, name] { RunScheduledEvent(name); }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(eventLock_);
    --eventThreads_;
    eventsEnded_.notify_all();
    throw;
  }
}

void TDataServer::RunScheduledEvent(const std::string& name) {
  try {
    Log(lcInformation, leScheduledEvent, "Scheduled event " + name + " started");
    bool completed = false;
    engine_.DoServerScheduledEvent(name, completed);
    if (completed) {
      config_->MarkEventRun(name);
      Log(lcInformation, leScheduledEvent, "Scheduled event " + name + " completed");
    } else {
      Log(lcWarning, leScheduledEvent, "Scheduled event " + name + " did not complete");
    }
  } catch (...) {
    try {
      Log(lcError, leScheduledEvent,
          "Scheduled event " + name + " error [" + FailureMessage(std::current_exception()) + "]");
    } catch (...) {
    }
  }
  config_->SetEventRunning(name, false);
  std::lock_guard<std::mutex> guard(eventLock_);
  --eventThreads_;
  eventsEnded_.notify_all();
}

bool TDataServer::WaitForEventRuns(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(eventLock_);
  return eventsEnded_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [this] { return eventThreads_ == 0; });
}

}  // namespace vaskor
