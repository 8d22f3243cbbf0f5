// The framework's way of raising its database errors: fixed texts with at most one "%s" filled in.
// Invariant: every component message goes through here, so the texts stay character for character.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace vaskor {

// The pattern with its first "%s" replaced by the argument (the pattern as it is without one).
std::string FormatOne(std::string_view pattern, std::string_view argument);
[[noreturn]] void DatabaseError(std::string_view message);
[[noreturn]] void DatabaseErrorFmt(std::string_view pattern, std::string_view argument);

// The failure of one update a data provider applied: the message, the error code behind it and the code
// of the update error before it (0 when none).
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(const std::string& message, int errorCode, int previousError)
      : EDatabaseError(message), ErrorCode(errorCode), PreviousError(previousError) {}
  int ErrorCode;
  int PreviousError;
};

}  // namespace vaskor
