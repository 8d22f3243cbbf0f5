// Critical sections, auto-reset events, sleeping and the arithmetic of Windows locale ids.
// Invariant: an event wakes exactly one waiter per signal and is reset by the wait that sees it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "platform/locale/locale.h"
#include "platform/os/os.h"

namespace vaskor {

std::unique_ptr<TCriticalSection> AllocCriticalSection() {
  return std::make_unique<TCriticalSection>();
}

void EnterCritical(TCriticalSection& section) {
  section.lock();
}

void LeaveCritical(TCriticalSection& section) {
  section.unlock();
}

void FreeCriticalSection(std::unique_ptr<TCriticalSection>& section) {
  section.reset();
}

// The kernel compares and sleeps on the 32-bit word itself; the atomic is that word and nothing more.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

bool WaitWhileValue(const std::atomic<uint32_t>& value, uint32_t seen,
                    std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return value.load() != seen;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec wait{static_cast<time_t>(nanoseconds / 1'000'000'000),
                      static_cast<long>(nanoseconds % 1'000'000'000)};
  const long result = ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&value), FUTEX_WAIT_PRIVATE,
                                seen, &wait, nullptr, 0);
  // EAGAIN: the value had already changed; EINTR: a signal, taken as a wake (the caller looks again).
  return result == 0 || errno != ETIMEDOUT;
}

void WakeValueWaiter(std::atomic<uint32_t>& value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeValueWaiters(std::atomic<uint32_t>& value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void TSignalEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signaled_ = true;
  }
  signal_.notify_one();
}

int TSignalEvent::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (milliseconds == kInfinite) {
    signal_.wait(guard, [this] { return signaled_; });
  } else if (!signal_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return signaled_; })) {
    return wsTimeout;
  }
  signaled_ = false;  // auto-reset: the signal is consumed by this waiter
  return wsSignaled;
}

std::unique_ptr<TSignalEvent> CreateSignalEvent() {
  return std::make_unique<TSignalEvent>();
}

void SignalEvent(TSignalEvent& event) {
  event.Set();
}

void CloseEventHandle(std::unique_ptr<TSignalEvent>& event) {
  event.reset();
}

int WaitForSignal(TSignalEvent& event, uint32_t milliseconds) {
  return event.Wait(milliseconds);
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t MakeLocaleId(uint32_t language, uint32_t sort) {
  return (sort << 16) | (language & 0xFFFF);
}

uint32_t MakeLanguageId(uint8_t primary, uint8_t sub) {
  return (static_cast<uint32_t>(sub) << 10) | static_cast<uint32_t>(primary);
}

uint32_t PrimaryLanguageOf(uint32_t id) {
  return id & 0x3FF;
}

uint32_t SubLanguageOf(uint32_t id) {
  return (id >> 10) & 0x3F;
}

bool IsLocaleInstalled(uint32_t id) {
  return IsLocaleSupported(id);
}

}  // namespace vaskor
