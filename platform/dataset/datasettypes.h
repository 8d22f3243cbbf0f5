// Small types of the dataset framework that the storage engine's hooks share.
// Invariant: the numbers of TDataAction are stored answers; they never change.
#pragma once

#include <cstdint>

namespace vaskor {

// What a record operation does after its error event.
enum TDataAction : uint8_t { daFail = 0, daAbort = 1, daRetry = 2 };

}  // namespace vaskor
