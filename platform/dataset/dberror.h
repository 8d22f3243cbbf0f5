// The framework's way of raising its database errors: fixed texts with at most one "%s" filled in.
// Invariant: every component message goes through here, so the texts stay character for character.
#pragma once

#include <string>
#include <string_view>

namespace vaskor {

// The pattern with its first "%s" replaced by the argument (the pattern as it is without one).
std::string FormatOne(std::string_view pattern, std::string_view argument);
[[noreturn]] void DatabaseError(std::string_view message);
[[noreturn]] void DatabaseErrorFmt(std::string_view pattern, std::string_view argument);

}  // namespace vaskor
