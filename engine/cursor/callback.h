// The callback pair of cursors and statement handles: an owner object and a routine that receives it
// first. Invariant: an unassigned callback is never called, so in-out flags keep the caller's values.
#pragma once

#include <functional>

namespace vaskor {

// The owner is the component, or on a server the thread that relays the callback to its client.
template <typename... Args>
struct TCursorCallback {
  using TRoutine = std::function<void(void* owner, Args...)>;

  void* Owner = nullptr;
  TRoutine Routine;

  bool Assigned() const { return static_cast<bool>(Routine); }
  void Clear() {
    Owner = nullptr;
    Routine = nullptr;
  }
};

}  // namespace vaskor
