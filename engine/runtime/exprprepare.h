// Preparation of a verified expression tree for evaluation record by record: constant sub-trees
// evaluated once, string equality with a trailing wildcard turned into a partial compare.
// Invariant: a prepared tree gives the same outcome as its source for every record; a constant is
// folded into a column's type only when the conversion keeps its value exactly.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {

// A new tree owned by the caller (free with FreeExpression), or nullptr for a node of class 0 or
// 7. The source tree keeps its shape; its constant sub-trees are evaluated in place. Recursion
// follows the tree's depth, which the parser and the wire reader bound.
TExpToken* PrepareExpression(TExpToken& node, void* callbackObject, TColumnReader columnReader,
                             uint32_t locale, bool caseInsensitive, bool noPartialCompare);

// A new constant holding the expression's value, in the model's type where the value converts
// exactly (a timestamp compared with a date becomes its day); otherwise in its own type, so that
// the comparison it takes part in keeps its outcome.
TExpToken* FoldConstant(const TExpToken& model, TExpToken& expression, const uint8_t* recordBuffer,
                        uint32_t locale, TColumnReader columnReader, void* callbackObject);

// The wildcard test of preparation: a non-empty pattern that is only `wildcard` characters, or whose
// last character is an unescaped `wildcard` while every other one is escaped or doubled.
bool HasTrailingWildcard(std::string_view pattern, char wildcard, char escape);

}  // namespace vaskor
