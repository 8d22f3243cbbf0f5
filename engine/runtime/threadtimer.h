// A timer whose event runs on a thread of its own every interval while it is enabled.
// The timer has a thread exactly while it is enabled with a non-zero interval and an assigned
// event; stopping that thread waits for a running event, except from inside the event itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vaskor {

class TSignalEvent;
class TThreadTimer;
class TTimerThread;

// The event, called on the timer thread with the timer as sender.
using TTimerEvent = std::function<void(TThreadTimer& sender)>;

class TThreadTimer {
 public:
  TThreadTimer();
  virtual ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  const TTimerEvent& OnTimer() const { return onTimer_; }
  // The running thread, or nullptr; identifies a thread for as long as the timer keeps it.
  const TTimerThread* Thread() const { return thread_.get(); }

  // A change of the value replaces the thread (or stops it).
  void SetEnabled(bool enabled);
  void SetInterval(uint32_t milliseconds);
  // Always replaces the thread, even with the same event.
  void SetOnTimer(TTimerEvent event);

  // Calls `OnTimer` when assigned; the timer thread calls it after each interval. A descendant
  // that overrides it disables the timer in its own destructor, before its members go.
  virtual void DoTimer();

 private:
  void UpdateThread();

  uint32_t interval_ = 1000;
  std::shared_ptr<TTimerThread> thread_;
  TTimerEvent onTimer_;
  bool enabled_ = false;
};

// The thread of one enabled period of a timer. Its state is shared between the timer and the
// running thread, so a thread stopped from inside its own event stays valid until it ends.
class TTimerThread : public std::enable_shared_from_this<TTimerThread> {
 public:
  TTimerThread(TThreadTimer& timer, uint32_t interval);
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  void Start();
  // Ends the thread: joins it, or detaches it when called on the thread itself (from the event).
  // The timer is not touched again once Stop has returned.
  void Stop();

  uint32_t Interval() const { return interval_; }
  // A process-wide serial number; a replaced thread always has a new one.
  uint64_t Serial() const { return serial_; }

 private:
  static void Execute(std::shared_ptr<TTimerThread> self);
  bool OnOwnThread() const;

  TThreadTimer* timer_;
  uint32_t interval_;
  uint64_t serial_;
  std::unique_ptr<TSignalEvent> wakeUp_;  // auto-reset; signalled by Stop
  std::atomic<bool> terminated_{false};
  std::mutex startLock_;  // held while `thread_` is assigned, so the thread starts "resumed" after it
  std::thread thread_;
};

}  // namespace vaskor
