// One pass of every expression stage that takes untrusted text, for the randomized test and the
// libFuzzer target alike. Invariant: a text may only end in a coded engine error; anything else
// (another exception, a broken tree) is reported as a finding.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime/exptoken.h"

namespace vaskor::test {

// A column resolver over a fixed Orders table with a column of every type and subtype (Name
// string 20, Code fixed char 5, Wide wide char, Qty integer, Id auto-increment, Small, Big, Price
// float, Money, Amount BCD scale 2, Active, OrderDate, ShipDate, At time, Stamp timestamp, Notes
// memo, Picture graphic, Raw bytes 16, Count word); false for any other name.
bool ResolveOrdersColumn(void* object, TExpToken* column);

// Parses the text under several flag sets (with sub-selects and parameters served by a stand-in
// SQL host), checks what the parse built (depth, copy, wire round trip, parent links after
// verification), verifies it with and without the boolean wrap, then prepares it as a filter would
// and evaluates it, prepared or not, over a record of values and one of NULLs. Empty when all held, else what
// broke.
std::string ExerciseExpressionText(std::string_view text);

}  // namespace vaskor::test
