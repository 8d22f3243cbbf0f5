// Raising of the framework's database errors (see dberror.h).
// Invariant: only EDatabaseError leaves these routines.
#include "platform/dataset/dberror.h"

#include "platform/rtl/exception.h"

namespace vaskor {

std::string FormatOne(std::string_view pattern, std::string_view argument) {
  size_t at = pattern.find("%s");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string text;
  text.reserve(pattern.size() + argument.size());
  text.append(pattern.substr(0, at));
  text.append(argument);
  text.append(pattern.substr(at + 2));
  return text;
}

void DatabaseError(std::string_view message) {
  throw EDatabaseError(std::string(message));
}

void DatabaseErrorFmt(std::string_view pattern, std::string_view argument) {
  throw EDatabaseError(FormatOne(pattern, argument));
}

}  // namespace vaskor
