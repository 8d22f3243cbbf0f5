// Scheduled events: the rules that make an event due at a given local time (month ends, leap days, a
// daylight-saving Sunday, the weekly and monthly selectors), and the scan that starts the due ones on
// threads of their own with the host's hook, its log texts and the run's stamp.
#include "engine/server/admin/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/server/serverlog.h"
#include "tests/support/server_fixture.h"

namespace vaskor {
namespace {

// A date is a whole number of days and a time a fraction of one, so the sum is a point in time:
// At(2026, 5, 4, 12) is that day plus 0.5. Without a time it means midnight.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0) {
  return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, msec);
}

// A time of day without a date, as the event windows use it; 02:00 is 2/24.
TDateTime Clock(int hour, int minute) {
  return EncodeTime(hour, minute, 0, 0);
}

// An event that may run all day on every date, of `kind` and `interval`.
TConfigEvent AllDay(uint8_t kind, uint16_t interval = 1) {
  // LastRun keeps its default, which the rules read as never run.
  TConfigEvent event;
  event.RunKind = kind;
  event.Interval = interval;
  event.StartDate = EncodeDate(2000, 1, 1);
  event.EndDate = EncodeDate(2099, 12, 31);
  event.StartTime = 0;
  // The window's end still belongs to it, so the last millisecond of the day leaves no gap before
  // midnight.
  event.EndTime = EncodeTime(23, 59, 59, 999);
  event.Days.fill(true);
  event.Months.fill(true);
  return event;
}

// Takes and returns the event by value, so the helpers can be nested and a shared base such as
// `daily` stays unchanged.
TConfigEvent Window(TConfigEvent event, TDateTime start, TDateTime end) {
  event.StartTime = start;
  event.EndTime = end;
  return event;
}

TConfigEvent LastRun(TConfigEvent event, TDateTime last) {
  event.LastRun = last;
  return event;
}

// Days are numbered from 1 for Sunday, so {2, 5} means Monday and Thursday and sets the flags at
// indexes 1 and 4.
TConfigEvent Weekly(std::initializer_list<int> days, uint16_t interval, TDateTime last) {
  TConfigEvent event = AllDay(kEventWeeks, interval);
  // With an interval of 2, the week of 1 to 7 March is on, 8 to 14 is off and 15 to 21 is on. That
  // is why 9 March is not due and 16 March is.
  event.StartDate = EncodeDate(2026, 3, 1);  // a Sunday: the weeks count from it
  // AllDay flags every day, so the flags are cleared before the chosen ones are set.
  event.Days.fill(false);
  for (int day : days) event.Days[static_cast<size_t>(day - 1)] = true;
  event.LastRun = last;
  return event;
}

// A selector up to 31 is a day of the month; 32 is the first, 35 the fourth and 36 the last
// `weekday` of the month, where weekday 1 is Sunday. `weekday` does not matter for a plain day
// number.
TConfigEvent Monthly(uint8_t selector, uint8_t weekday = 0, TDateTime last = 0) {
  // The interval is 0 because the monthly kind goes by its selector and month flags, not by an
  // interval.
  TConfigEvent event = AllDay(kEventMonthly, 0);
  event.DaySelector = selector;
  event.Weekday = weekday;
  event.LastRun = last;
  return event;
}

struct TDueCase {
  const char* Name;
  TConfigEvent Event;
  TDateTime Now;
  bool Due;
};

// Each case asks IsEventDue about one event at one moment. Nothing runs and no clock is read, so
// the dates can be picked to fall on the edges of the rules.
TEST(EventRulesTest, DueOrNotByKindIntervalFlagsAndLastRun) {
  const TConfigEvent daily = Window(AllDay(kEventDays, 1), Clock(2, 0), Clock(3, 0));
  const TConfigEvent monthlyNoMay = [] {
    TConfigEvent event = Monthly(15);
    // Months is indexed from 0, so 4 is May.
    event.Months[4] = false;
    return event;
  }();
  // Many cases come in pairs on both sides of a limit: every 3 days from 27 February is two days
  // short on 1 March and due on 2 March, and five minutes from 10:00 are one millisecond short at
  // 10:04:59.999 and full at 10:05.
  const TDueCase cases[] = {
      {"once never run", AllDay(kEventOnce), At(2026, 5, 4, 12), true},
      {"once already run", LastRun(AllDay(kEventOnce), At(2026, 5, 1)), At(2026, 5, 4, 12), false},
      {"before the date range", AllDay(kEventOnce), At(1999, 12, 31, 12), false},
      {"after the date range", AllDay(kEventOnce), At(2100, 1, 1, 12), false},
      {"window end before start never holds", Window(AllDay(kEventOnce), Clock(22, 0), Clock(2, 0)),
       At(2026, 5, 4, 23), false},
      {"window end before start, early", Window(AllDay(kEventOnce), Clock(22, 0), Clock(2, 0)),
       At(2026, 5, 4, 1), false},
      {"window edges hold", Window(AllDay(kEventOnce), Clock(2, 0), Clock(3, 0)), At(2026, 5, 4, 3, 0), true},
      // Daily, window 02:00 to 03:00, last run stamped at the start time.
      {"daily next day at the start", LastRun(daily, At(2026, 3, 9, 2)), At(2026, 3, 10, 2, 0, 10), true},
      {"daily next day before the window", LastRun(daily, At(2026, 3, 9, 2)), At(2026, 3, 10, 1, 59), false},
      {"daily again the same day", LastRun(daily, At(2026, 3, 10, 2)), At(2026, 3, 10, 2, 30), false},
      {"daily interval 0 runs once a day",
       LastRun(Window(AllDay(kEventDays, 0), Clock(2, 0), Clock(3, 0)), At(2026, 3, 10, 2)),
       At(2026, 3, 10, 2, 30), false},
      {"daily across a month end", LastRun(daily, At(2026, 1, 31, 2)), At(2026, 2, 1, 2, 0, 5), true},
      {"daily onto a leap day", LastRun(daily, At(2028, 2, 28, 2)), At(2028, 2, 29, 2, 0, 5), true},
      {"daily off a leap day", LastRun(daily, At(2028, 2, 29, 2)), At(2028, 3, 1, 2, 0, 5), true},
      {"daily over a daylight-saving Sunday", LastRun(daily, At(2026, 3, 28, 2)), At(2026, 3, 29, 2, 0, 30),
       true},
      {"every 3 days, two passed", LastRun(AllDay(kEventDays, 3), At(2026, 2, 27)), At(2026, 3, 1, 12),
       false},
      {"every 3 days across February", LastRun(AllDay(kEventDays, 3), At(2026, 2, 27)), At(2026, 3, 2), true},
      // Hours and minutes count the wall clock, the daylight-saving jump included.
      {"hourly over the clock change", LastRun(AllDay(kEventHours, 2), At(2026, 3, 29, 1)),
       At(2026, 3, 29, 3), true},
      {"hourly one short", LastRun(AllDay(kEventHours, 2), At(2026, 3, 29, 1)), At(2026, 3, 29, 2, 59, 59),
       false},
      {"hourly last run in the future", LastRun(AllDay(kEventHours, 1), At(2026, 6, 1)), At(2026, 5, 1),
       false},
      {"minutes one short", LastRun(AllDay(kEventMinutes, 5), At(2026, 5, 4, 10)),
       At(2026, 5, 4, 10, 4, 59, 999), false},
      {"minutes due", LastRun(AllDay(kEventMinutes, 5), At(2026, 5, 4, 10)), At(2026, 5, 4, 10, 5), true},
      {"minutes across midnight", LastRun(AllDay(kEventMinutes, 5), At(2026, 5, 4, 23, 58)),
       At(2026, 5, 5, 0, 3), true},
      {"minutes never run", AllDay(kEventMinutes, 5), At(2026, 5, 4, 10), true},
      {"daily last run in the future", LastRun(daily, At(2026, 3, 12, 2)), At(2026, 3, 10, 2, 30), false},
      // Weekly, Monday and Thursday flagged, weeks counted from Sunday 1 March 2026.
      {"weekly Thursday after Monday", Weekly({2, 5}, 1, At(2026, 3, 2, 0)), At(2026, 3, 5, 9), true},
      {"weekly unflagged Wednesday", Weekly({2, 5}, 1, At(2026, 3, 2, 0)), At(2026, 3, 4, 9), false},
      {"weekly Monday again the same day", Weekly({2, 5}, 1, At(2026, 3, 2, 0)), At(2026, 3, 2, 9), false},
      {"every 2 weeks, off week", Weekly({2, 5}, 2, At(2026, 3, 5, 0)), At(2026, 3, 9, 9), false},
      {"every 2 weeks, on week", Weekly({2, 5}, 2, At(2026, 3, 5, 0)), At(2026, 3, 16, 9), true},
      {"every 2 weeks, Thursday of the on week", Weekly({2, 5}, 2, At(2026, 3, 16, 0)), At(2026, 3, 19, 9),
       true},
      {"weekly in the future", Weekly({2, 5}, 1, At(2026, 4, 2, 0)), At(2026, 3, 5, 9), false},
      // Monthly selectors.
      {"day 31 in a 30-day month", Monthly(31), At(2026, 4, 30, 12), false},
      {"day 31 in a 31-day month", Monthly(31), At(2026, 5, 31, 12), true},
      {"day 29 on a leap day", Monthly(29), At(2028, 2, 29, 12), true},
      {"day 30 never in February", Monthly(30), At(2028, 2, 29, 12), false},
      {"first Monday", Monthly(32, 2), At(2026, 3, 2, 12), true},
      {"second Monday is not the first", Monthly(32, 2), At(2026, 3, 9, 12), false},
      {"fourth Monday", Monthly(35, 2), At(2026, 3, 23, 12), true},
      {"last Sunday of a leap February", Monthly(36, 1), At(2028, 2, 27, 12), true},
      {"a Sunday that is not the last", Monthly(36, 1), At(2028, 2, 20, 12), false},
      {"last Sunday of March, the clock change", Monthly(36, 1), At(2026, 3, 29, 3), true},
      {"selector 0 never", Monthly(0), At(2026, 3, 2, 12), false},
      {"selector 37 never", Monthly(37, 2), At(2026, 3, 2, 12), false},
      {"unflagged month", monthlyNoMay, At(2026, 5, 15, 12), false},
      {"flagged month", monthlyNoMay, At(2026, 6, 15, 12), true},
      {"monthly again the same day", Monthly(15, 0, At(2026, 6, 15, 0)), At(2026, 6, 15, 12), false},
      {"monthly the next month", Monthly(15, 0, At(2026, 6, 15, 0)), At(2026, 7, 15, 12), true},
      {"unknown kind", AllDay(9), At(2026, 3, 2, 12), false},
  };
  // EXPECT lets the loop go on, so one run names every case that fails.
  for (const TDueCase& test : cases) {
    EXPECT_EQ(IsEventDue(test.Event, test.Now), test.Due) << test.Name;
  }
}

// The stamp becomes the event's LastRun and so decides when it is due next. It is taken from the
// schedule rather than from the moment the scan happened to run.
TEST(EventRulesTest, RunStampIsTheStartTimeOrTheScanMinute) {
  const TConfigEvent daily = Window(AllDay(kEventDays), Clock(2, 0), Clock(3, 0));
  // Completed at 02:00:40: the day's run counts from 02:00.
  EXPECT_DOUBLE_EQ(EventRunStamp(daily, At(2026, 3, 10, 2, 0, 40)), At(2026, 3, 10, 2));
  // Before the start time the run belongs to yesterday's window.
  EXPECT_DOUBLE_EQ(EventRunStamp(daily, At(2026, 3, 1, 1, 0)), At(2026, 2, 28, 2));
  // Minutes and hours keep the scan's whole minute, so a late scan does not push the next run later.
  EXPECT_DOUBLE_EQ(EventRunStamp(AllDay(kEventMinutes, 5), At(2026, 5, 4, 10, 0, 0, 900)),
                   At(2026, 5, 4, 10));
  TConfigEvent minutes = AllDay(kEventMinutes, 5);
  // The scan at 10:00:00.900 is stamped 10:00. The next one, at 10:05:00.100, comes only 4 minutes
  // 59.2 seconds after it but more than five minutes after the stamp, so the event is due.
  minutes.LastRun = EventRunStamp(minutes, At(2026, 5, 4, 10, 0, 0, 900));
  EXPECT_TRUE(IsEventDue(minutes, At(2026, 5, 4, 10, 5, 0, 100)));
}

// The host's side of the runs: what it was asked, and a gate that holds a run until released.
class EventScanTest : public testing::Test {
 protected:
  // Installs the hook before a test adds or scans events. The hook is called on the threads of the
  // runs, so it shares calls_ and hold_ with the test under lock_.
  void SetUp() override {
    host_.Engine().SetServerScheduledEventHook([this](const std::string& name, bool& completed) {
      std::unique_lock<std::mutex> guard(lock_);
      calls_.push_back(name);
      // Announced before the gate, so a test can learn that a run has begun while that run is
      // still held.
      changed_.notify_all();
      // Passes at once when hold_ is false. Otherwise the wait gives up the lock, so the test can
      // take it to look at calls_ and to open the gate.
      changed_.wait(guard, [this] { return !hold_; });
      // The event's name picks the outcome: "Faulty" throws, "Lazy" returns without completing,
      // and every other name completes.
      if (name == "Faulty") throw std::runtime_error("disk full");
      completed = name != "Lazy";
    });
  }

  void AddEvent(const std::string& name, const TConfigEvent& event) {
    ASSERT_TRUE(host_.Server().Configuration().AddEvent(name, event));
  }

  // Asks the configuration anew on each call, so a test sees LastRun and Running as they are at
  // that moment.
  TConfigEvent Stored(const std::string& name) {
    TConfigEvent event;
    EXPECT_TRUE(host_.Server().Configuration().GetEvent(name, event));
    return event;
  }

  // Puts the category number before the text, so one comparison covers both: in the scan test 0
  // goes with started and completed, 1 with a run that did not complete and 2 with an error.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const test::TServerLogged& entry : host_.Events(leScheduledEvent)) {
      messages.push_back(std::to_string(entry.Category) + " " + entry.Message);
    }
    return messages;
  }

  test::TServerHost host_;
  // Guards calls_ and hold_ while runs may be active. Once WaitForEventRuns has succeeded, the
  // tests read calls_ without it.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  // True keeps each run inside the hook until a test clears it and notifies changed_.
  bool hold_ = false;
};

// One scan meets all the outcomes: a run that completes, one that does not, one that throws, and
// an event whose window is not open yet.
TEST_F(EventScanTest, DueEventsRunWithTheirLogTextsAndStamps) {
  AddEvent("Nightly", Window(AllDay(kEventDays), Clock(2, 0), Clock(3, 0)));
  AddEvent("Lazy", AllDay(kEventOnce));
  AddEvent("Faulty", AllDay(kEventOnce));
  AddEvent("Later", Window(AllDay(kEventOnce), Clock(4, 0), Clock(5, 0)));
  // At 02:00:40 the window of "Nightly" is open and that of "Later", from 04:00, is not, so
  // "Later" must leave no trace in the log.
  host_.Server().CheckScheduledEvents(At(2026, 3, 10, 2, 0, 40));
  // CheckScheduledEvents only starts the threads; stamps, flags and log texts are complete once
  // the runs have ended.
  ASSERT_TRUE(host_.Server().WaitForEventRuns(test::kClientWaitMs));

  // The stamp is the window's start at 02:00, not the scan's 02:00:40.
  EXPECT_DOUBLE_EQ(Stored("Nightly").LastRun, At(2026, 3, 10, 2));
  // Only a completed run is stamped. A LastRun of 0 keeps the other two due for the next scan.
  EXPECT_EQ(Stored("Lazy").LastRun, 0);
  EXPECT_EQ(Stored("Faulty").LastRun, 0);
  EXPECT_FALSE(Stored("Nightly").Running);
  // The flag has to be cleared after an exception too, or the event could not be started again.
  EXPECT_FALSE(Stored("Faulty").Running);
  std::vector<std::string> messages = Messages();
  // The runs end in no fixed order, so the texts are sorted; the category digit in front groups
  // them.
  std::sort(messages.begin(), messages.end());
  const std::vector<std::string> expected = {
      "0 Scheduled event Faulty started",        "0 Scheduled event Lazy started",
      "0 Scheduled event Nightly completed",     "0 Scheduled event Nightly started",
      "1 Scheduled event Lazy did not complete", "2 Scheduled event Faulty error [disk full]",
  };
  EXPECT_EQ(messages, expected);

  // The completed run is not repeated within the same window; the other two are due again.
  calls_.clear();
  host_.Server().CheckScheduledEvents(At(2026, 3, 10, 2, 1, 40));
  ASSERT_TRUE(host_.Server().WaitForEventRuns(test::kClientWaitMs));
  // The two runs have threads of their own and may reach the hook in either order.
  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<std::string>{"Faulty", "Lazy"}));

  // The stored last run survives in the file.
  TConfiguration reloaded;
  reloaded.SetFileName(host_.Server().ConfigFileName());
  reloaded.Load();
  TConfigEvent stored;
  // Read through a second configuration object, so the stamp can only have come from the file.
  ASSERT_TRUE(reloaded.GetEvent("Nightly", stored));
  EXPECT_DOUBLE_EQ(stored.LastRun, At(2026, 3, 10, 2));
}

// Holds a run inside the hook while further scans pass, then lets it finish and counts the calls.
TEST_F(EventScanTest, AnEventStillRunningIsNotStartedAgain) {
  AddEvent("Slow", AllDay(kEventMinutes, 1));
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The gate is closed before the scan, so the run cannot slip through before the test looks at
    // it.
    hold_ = true;
  }
  host_.Server().CheckScheduledEvents(At(2026, 5, 4, 10));
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Waits until the run is really inside the hook; without this the checks below could pass
    // before it had begun.
    ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(5), [this] { return !calls_.empty(); }));
  }
  // The flag was set by the scan, so scans while the run lasts start nothing.
  EXPECT_TRUE(Stored("Slow").Running);
  // Two minutes on, an event with a one-minute interval would be due by the clock; the Running
  // flag alone holds it back.
  host_.Server().CheckScheduledEvents(At(2026, 5, 4, 10, 2));
  host_.Server().CheckScheduledEvents(At(2026, 5, 4, 10, 3));
  {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = false;
    changed_.notify_all();
  }
  ASSERT_TRUE(host_.Server().WaitForEventRuns(test::kClientWaitMs));
  EXPECT_EQ(calls_.size(), 1u);
  // The stamp comes from the scan that started the run, at 10:00, not from the later scans or from
  // the time the run ended.
  EXPECT_DOUBLE_EQ(Stored("Slow").LastRun, At(2026, 5, 4, 10));
}

TEST_F(EventScanTest, EveryFiveMinutesDoesNotDriftWithLateScans) {
  AddEvent("Often", AllDay(kEventMinutes, 5));
  // Scans about a minute apart, each a few milliseconds earlier in its minute than the one before.
  int runs = 0;
  for (int minute = 0; minute <= 20; ++minute) {
    // The milliseconds fall from 900 at minute 0 to 100 at minute 20. Measured from the raw scan
    // times, 10:00:00.900 to 10:05:00.700 is just under five minutes, so the run would slip to
    // 10:06 and later runs would drift further.
    host_.Server().CheckScheduledEvents(At(2026, 5, 4, 10, minute, 0, 900 - minute * 40));
    // Each run must end before the next scan, so that its stamp is stored and its Running flag
    // cleared when the event is looked at again.
    ASSERT_TRUE(host_.Server().WaitForEventRuns(test::kClientWaitMs));
    runs = static_cast<int>(calls_.size());
  }
  EXPECT_EQ(runs, 5);  // 10:00, 10:05, 10:10, 10:15, 10:20
  EXPECT_DOUBLE_EQ(Stored("Often").LastRun, At(2026, 5, 4, 10, 20));
}

}  // namespace
}  // namespace vaskor
