// The engine error a call raises, for tests that compare codes in tables of cases or what an error names.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "engine/components/engineerror.h"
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

// What the engine error an action raises names; code 0 when it raises none. Any other exception passes
// through.
struct TRaisedError {
  uint16_t Code = 0;
  std::string Table;
  std::string Database;
  std::string Field;
  std::string Index;
};

inline TRaisedError RaisedError(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return {error.ErrorCode, error.ErrorTable, error.ErrorDatabase, error.ErrorField, error.ErrorIndex};
  }
  return {};
}

inline uint16_t RaisedCode(const std::function<void()>& action) {
  return RaisedError(action).Code;
}

}  // namespace vaskor::test
