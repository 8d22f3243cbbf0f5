// The built-in functions of the expression language: the function step of the evaluator.
// Invariant: a function evaluates only the arguments its result depends on, and string results
// are sized in 64 bits and bounded before any buffer grows.
#pragma once

#include <cstdint>

#include "engine/runtime/expreval.h"

namespace vaskor {

// The longest string a function may build (REPEAT, REPLACE); beyond it evaluation raises 11950.
inline constexpr int64_t kMaxFunctionStringSize = 64 * 1024 * 1024;

// Computes a function node (class 8, any code but the custom function) for one record.
void EvaluateFunction(TExpToken& node, const TEvalContext& context);

}  // namespace vaskor
