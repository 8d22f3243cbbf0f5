// The engine error code a call raises, for tests that compare codes in tables of cases.
#pragma once

#include <cstdint>
#include <exception>

#include "engine/storage/engine.h"

namespace vaskor::test {

// 0 when the call returns; the engine code of an engine error; 1 for any other exception.
template <class F>
uint16_t ErrorCodeOf(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    const uint16_t code = TDataEngine::GetErrorCode(error);
    return code != 0 ? code : 1;
  } catch (...) {
    return 1;
  }
  return 0;
}

}  // namespace vaskor::test
