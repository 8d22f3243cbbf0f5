// The call of an application-defined function: argument values handed to the engine's custom
// function hook as a record of fields, the hook's buffer taken as the node's value. Invariant: the
// call never raises once the arguments are evaluated; every failure of the hook gives NULL.
#pragma once

#include <cstdint>
#include <span>

#include "engine/runtime/expreval.h"

namespace vaskor {

// Strings of more characters than this travel as memo references instead of inline text.
inline constexpr int32_t kMaxInlineParamLength = 512;

// Parameter record layout, per parameter in order (the descriptor's RecordOffset points at byte 0):
//   0      presence byte: 1 value present, 0 NULL (and an inline string left empty)
//   1..    the value, descriptor Size bytes; a BLOB or a long string is an 8-byte reference:
//          int32 length, then the uint32 id that `CustomFunctionParamBlob` resolves
inline constexpr int32_t kParamReferenceSize = 8;

void EvaluateCustomFunction(TExpToken& node, const TEvalContext& context);

// The bytes behind a reference id of the parameter record; valid only on the thread that runs the
// custom function hook and only while it runs. An unknown id gives an empty span.
std::span<const uint8_t> CustomFunctionParamBlob(uint32_t id);

}  // namespace vaskor
