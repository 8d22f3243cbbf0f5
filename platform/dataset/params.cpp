// The framework's parameter collection (see params.h).
// Invariant: names are compared without regard to ASCII case, as every name of the framework.
#include "platform/dataset/params.h"

#include "platform/rtl/strutils.h"

namespace vaskor {

TParam* TParams::FindParam(std::string_view name) {
  for (const std::unique_ptr<TParam>& param : items_)
    if (SameText(param->Name(), name)) return param.get();
  return nullptr;
}

}  // namespace vaskor
