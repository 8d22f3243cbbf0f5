// The data type and subtype bytes of fields and expression values; their numbers are stored in
// table files and sent on the wire, so they never change.
#pragma once

#include <cstdint>

namespace vaskor {

using TFieldDataType = uint8_t;
using TFieldSubType = uint8_t;

enum : TFieldDataType {
  fdNone = 0,
  fdString = 1,
  fdDate = 2,
  fdBlob = 3,
  fdBoolean = 4,
  fdSmallInt = 5,
  fdInteger = 6,
  fdFloat = 7,
  fdBCD = 8,
  fdBytes = 9,
  fdTime = 10,
  fdTimeStamp = 11,
  fdWord = 12,
  fdVarBytes = 15,
  fdLargeInt = 18,
};

enum : TFieldSubType {
  fsNone = 0,
  fsMoney = 21,
  fsMemo = 22,
  fsGraphic = 26,
  fsAutoInc = 29,
  fsFixedChar = 31,
  fsWideChar = 32,
  fsGuid = 50,
};

}  // namespace vaskor
