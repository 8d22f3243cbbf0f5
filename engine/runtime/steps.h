// What runs after a step however it ends: TSteps runs each step of a sequence even when an earlier one
// raised, for releases and closes that must not leave locks or handles behind; ReleasingOnFailure
// undoes a step that raised. Invariant: the failure passed on is always the first.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vaskor {

class TSteps {
 public:
  explicit TSteps(std::exception_ptr failure = nullptr) : failure_(std::move(failure)) {}
  template <typename F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  bool Failed() const { return static_cast<bool>(failure_); }
  void Finish() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

// Runs `work`; when it raises, `release` is tried as well, and a failing release does not hide the
// error that caused it.
template <typename TWork, typename TRelease>
void ReleasingOnFailure(TWork&& work, TRelease&& release) {
  try {
    work();
  } catch (...) {
    try {
      release();
    } catch (...) {
    }
    throw;
  }
}

// Runs a clean-up step and forgets its failure: the failure that led here is the one to report.
template <typename F>
void Quietly(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// The message of a failure that is logged instead of raised; a failure that is no exception object has
// none of its own.
inline std::string FailureMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace vaskor
