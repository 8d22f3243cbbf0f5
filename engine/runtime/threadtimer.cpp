// The timer and its thread. A timer thread waits on its wake-up event for the interval; a timeout
// runs the event, a signal ends the thread. Whoever stops a thread from outside waits for it, so no
// event runs once the timer has been stopped or freed.
#include "engine/runtime/threadtimer.h"

#include <utility>

#include "platform/os/os.h"

namespace vaskor {

namespace {

std::atomic<uint64_t> lastSerial{0};

// The timer thread that runs on the calling thread, if any.
thread_local const TTimerThread* currentTimerThread = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TThreadTimer

TThreadTimer::TThreadTimer() = default;

TThreadTimer::~TThreadTimer() {
  enabled_ = false;
  UpdateThread();
}

void TThreadTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateThread();
}

void TThreadTimer::SetInterval(uint32_t milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  UpdateThread();
}

void TThreadTimer::SetOnTimer(TTimerEvent event) {
  onTimer_ = std::move(event);
  UpdateThread();
}

void TThreadTimer::DoTimer() {
  if (!onTimer_) return;
  // A copy: the handler may replace the event or free the timer while it runs.
  TTimerEvent event = onTimer_;
  event(*this);
}

void TThreadTimer::UpdateThread() {
  // Stopped before it is forgotten, so two threads of one timer never run at once.
  if (thread_) {
    std::shared_ptr<TTimerThread> old = std::move(thread_);
    old->Stop();
  }
  if (interval_ != 0 && enabled_ && onTimer_) {
    thread_ = std::make_shared<TTimerThread>(*this, interval_);
    thread_->Start();
  }
}

// ---------------------------------------------------------------------------------------------
// TTimerThread

TTimerThread::TTimerThread(TThreadTimer& timer, uint32_t interval)
    : timer_(&timer), interval_(interval), serial_(++lastSerial), wakeUp_(CreateSignalEvent()) {}

TTimerThread::~TTimerThread() {
  // Reached with a joinable thread only when nobody stopped it; never leave one behind.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      terminated_ = true;
      SignalEvent(*wakeUp_);
      thread_.join();
    }
  }
  CloseEventHandle(wakeUp_);
}

void TTimerThread::Start() {
  std::lock_guard<std::mutex> guard(startLock_);
  thread_ = std::thread(&TTimerThread::Execute, shared_from_this());
}

bool TTimerThread::OnOwnThread() const {
  return currentTimerThread == this;
}

void TTimerThread::Stop() {
  terminated_ = true;
  SignalEvent(*wakeUp_);
  if (!thread_.joinable()) return;
  if (OnOwnThread()) {
    // Called from the event: the thread ends when the event returns, and its own reference keeps
    // this object alive until then.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TTimerThread::Execute(std::shared_ptr<TTimerThread> self) {
  // Starts "resumed" only once Start has stored the thread object, which Stop may use from here.
  { std::lock_guard<std::mutex> guard(self->startLock_); }
  currentTimerThread = self.get();
  try {
    while (!self->terminated_) {
      if (WaitForSignal(*self->wakeUp_, self->interval_) != wsTimeout) break;
      if (self->terminated_) break;
      self->timer_->DoTimer();
    }
  } catch (...) {
    // An exception that leaves the event ends this thread, as it would any platform thread; it
    // must not take the process with it.
  }
  currentTimerThread = nullptr;
}

}  // namespace vaskor
