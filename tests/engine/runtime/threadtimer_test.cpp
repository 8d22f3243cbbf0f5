// TThreadTimer: which settings run a thread, when the thread is replaced, and that stopping or
// freeing a timer leaves no event running. Waits are bounded; nothing asserts on timing.
#include "engine/runtime/threadtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vaskor {
namespace {

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool WaitUntil(Condition condition) {
  using namespace std::chrono_literals;
  // The steady clock isn't moved by changes to the system time, so the limit holds. The condition
  // is tested before the limit, so one that already holds returns at once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ThreadTimer, StartsDisabledWithoutThread) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(timer.OnTimer());
  EXPECT_EQ(timer.Thread(), nullptr);
}

TEST(ThreadTimer, ThreadRunsOnlyWithIntervalEnabledAndEvent) {
  TThreadTimer timer;
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer([](TThreadTimer&) {});
  // Enabled and event are set, so the interval alone holds the thread back; setting it below is
  // enough to start one.
  EXPECT_EQ(timer.Thread(), nullptr) << "interval 0 runs no thread";
  timer.SetInterval(500);
  ASSERT_NE(timer.Thread(), nullptr);
  EXPECT_EQ(timer.Thread()->Interval(), 500u);

  // Removing the event leaves interval and enabled as they are. That is why assigning a new one
  // two lines down brings the thread back without another SetEnabled.
  timer.SetOnTimer(nullptr);
  EXPECT_EQ(timer.Thread(), nullptr) << "no event, no thread";
  timer.SetOnTimer([](TThreadTimer&) {});
  ASSERT_NE(timer.Thread(), nullptr);
  timer.SetEnabled(false);
  EXPECT_EQ(timer.Thread(), nullptr);
}

TEST(ThreadTimer, SameValueKeepsThreadButNewEventReplacesIt) {
  TThreadTimer timer;
  timer.SetOnTimer([](TThreadTimer&) {});
  timer.SetInterval(500);
  timer.SetEnabled(true);
  ASSERT_NE(timer.Thread(), nullptr);
  // The serial identifies the thread. Comparing pointers would not do, since a new thread object
  // can be placed at the address of the one just freed.
  uint64_t first = timer.Thread()->Serial();

  timer.SetInterval(500);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Thread()->Serial(), first);

  // The lambda does the same as the first, but two closures can't be compared, so any assignment
  // of an event counts as a change.
  timer.SetOnTimer([](TThreadTimer&) {});
  ASSERT_NE(timer.Thread(), nullptr);
  uint64_t second = timer.Thread()->Serial();
  EXPECT_NE(second, first);

  timer.SetInterval(600);
  ASSERT_NE(timer.Thread(), nullptr);
  EXPECT_NE(timer.Thread()->Serial(), second);
  EXPECT_EQ(timer.Thread()->Interval(), 600u);
}

TEST(ThreadTimer, EventRunsRepeatedlyWithTimerAsSender) {
  // The event runs on the timer's thread while the test reads these, hence the atomics. They are
  // declared before the timer, so they are destroyed after it and the references in the event stay
  // valid.
  std::atomic<int> calls{0};
  std::atomic<bool> senderMatches{true};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimer& sender) {
    if (&sender != &timer) senderMatches = false;
    ++calls;
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return calls >= 3; }));
  timer.SetEnabled(false);
  EXPECT_TRUE(senderMatches);
}

TEST(ThreadTimer, DisabledTimerRunsNoMoreEvents) {
  using namespace std::chrono_literals;
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimer&) { ++calls; });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 1; }));
  timer.SetEnabled(false);
  // Reading the count here is only meaningful because SetEnabled(false) has waited for a running
  // event. The pause that follows is six intervals long, enough for a thread that kept going to
  // show up.
  int after = calls;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls, after);
}

TEST(ThreadTimer, DestroyingWaitsForRunningEventAndStopsThread) {
  using namespace std::chrono_literals;
  std::atomic<bool> entered{false};
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  {
    TThreadTimer timer;
    timer.SetInterval(10);
    timer.SetOnTimer([&](TThreadTimer&) {
      // `inside` is set before `entered`, so once the test sees `entered`, a false `inside` can
      // only mean that the event has finished.
      inside = true;
      entered = true;
      ++calls;
      // The long sleep makes it likely that the destructor starts while the event is still in
      // progress, which is the case under test.
      std::this_thread::sleep_for(50ms);
      inside = false;
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  }
  EXPECT_FALSE(inside) << "the destructor returned while the event was still running";
  int after = calls;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls, after);
}

// Every setter that stops or replaces the thread from outside returns only once a running event
// of the old thread has returned, so the old event never overlaps what the owner does next.
TEST(ThreadTimer, StoppingFromOutsideWaitsForTheRunningEvent) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*stop)(TThreadTimer&);
  } stops[] = {
      {"disable", [](TThreadTimer& t) { t.SetEnabled(false); }},
      {"interval 0", [](TThreadTimer& t) { t.SetInterval(0); }},
      {"no event", [](TThreadTimer& t) { t.SetOnTimer(nullptr); }},
      {"new interval", [](TThreadTimer& t) { t.SetInterval(5000); }},
      {"new event", [](TThreadTimer& t) { t.SetOnTimer([](TThreadTimer&) {}); }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    std::atomic<bool> entered{false};
    std::atomic<bool> inside{false};
    TThreadTimer timer;
    timer.SetInterval(10);
    timer.SetOnTimer([&](TThreadTimer&) {
      inside = true;
      entered = true;
      std::this_thread::sleep_for(50ms);
      inside = false;
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // The last two rows start a new thread instead of just stopping. Their new interval is 5
    // seconds or their new event is empty, so nothing sets `inside` again before the check.
    stop.stop(timer);
    EXPECT_FALSE(inside) << "the setter returned while the old event was still running";
    timer.SetEnabled(false);
  }
}

TEST(ThreadTimer, DisablingFromInsideTheEventDoesNotDeadlock) {
  using namespace std::chrono_literals;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimer& sender) {
    ++calls;
    // This runs on the timer's own thread, which can't wait for itself to end, so the setter has
    // to return without the wait it does for outside callers.
    sender.SetEnabled(false);
    // Reached only if the setter came back; a deadlock would show as WaitUntil giving up after its
    // limit.
    returned = true;
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  EXPECT_EQ(timer.Thread(), nullptr);
  std::this_thread::sleep_for(40ms);
  // Forty milliseconds would have room for more events at an interval of 10, so a count of 1 shows
  // that the old thread stopped after this event.
  EXPECT_EQ(calls, 1);
}

TEST(ThreadTimer, ChangingIntervalFromInsideTheEventStartsANewThread) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimer& sender) {
    // Only the first event changes the interval. The second and third calls must therefore come
    // from the replacement thread, since the old one ends with the event that replaced it.
    if (++calls == 1) sender.SetInterval(20);
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return calls >= 3; }));
  timer.SetEnabled(false);
  EXPECT_EQ(timer.Interval(), 20u);
}

TEST(ThreadTimer, FreeingTheTimerFromInsideItsEventIsSafe) {
  using namespace std::chrono_literals;
  std::atomic<bool> freed{false};
  auto timer = std::make_unique<TThreadTimer>();
  TThreadTimer* raw = timer.get();
  std::unique_ptr<TThreadTimer>* owner = &timer;
  raw->SetInterval(10);
  // The event destroys the timer it was assigned to and then still writes to `freed` through its
  // captures, so the running closure has to outlive the timer. It captures the address of the
  // owner because reset() must act on the test's own pointer.
  raw->SetOnTimer([owner, &freed](TThreadTimer&) {
    if (freed) return;
    owner->reset();
    freed = true;
  });
  raw->SetEnabled(true);
  // The test polls the atomic flag and not `timer`, which the other thread is changing. From here
  // on `raw` may dangle and must not be used.
  EXPECT_TRUE(WaitUntil([&] { return freed.load(); }));
  // The detached thread ends once the event has returned.
  std::this_thread::sleep_for(30ms);
}

TEST(ThreadTimer, AnExceptionFromTheEventEndsOnlyTheThread) {
  using namespace std::chrono_literals;
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimer&) {
    ++calls;
    throw std::runtime_error("event failed");
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 1; }));
  std::this_thread::sleep_for(40ms);
  // The exception neither ends the process nor lets the thread go on to a second event.
  EXPECT_EQ(calls, 1);
  // A new setting starts a new thread.
  timer.SetInterval(11);
  // The second call can only come from a new thread. The interval had to differ from 10, because
  // setting the same value again starts nothing.
  EXPECT_TRUE(WaitUntil([&] { return calls >= 2; }));
  timer.SetEnabled(false);
}

TEST(ThreadTimer, DoTimerCallsTheEventWhenAssigned) {
  TThreadTimer timer;
  timer.DoTimer();  // nothing assigned: nothing happens
  // A plain int is enough: the timer was never enabled, so no thread runs, and DoTimer calls the
  // event on the caller's thread before it returns.
  int calls = 0;
  timer.SetOnTimer([&](TThreadTimer&) { ++calls; });
  timer.DoTimer();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vaskor
