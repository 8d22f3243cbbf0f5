// Building callback parameter lists in tests: a parameter declared with its type, and its value unless
// null, as a program's callback would fill it.
#pragma once

#include <string>

#include "engine/components/callbackparams.h"
#include "platform/dataset/variant.h"

namespace vaskor::test {

inline void AddParam(TCallbackParams& params, const std::string& name, TFieldType type, const TVariant& value = {}) {
  TVASKORParam& param = params.Add(name);
  param.SetDataType(type);
  if (!value.IsNull()) param.SetValue(value);
}

}  // namespace vaskor::test
