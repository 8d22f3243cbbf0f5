// The reading form of an expression tree, as query plans and optimizer messages print it.
// Invariant: the text is for people, not for the parser: operators are joined by blanks and no
// parentheses show the grouping.
#pragma once

#include <string>

#include "engine/runtime/exptoken.h"

namespace vaskor {

// The SQL-like text of a tree; nullptr gives the empty text. Missing operands and arguments render
// as empty texts.
std::string ExpressionToSql(const TExpToken* node);

}  // namespace vaskor
