// The arithmetic of SQL aggregates on native field values: what a source value becomes in an
// aggregate's column, how a row's value folds into its group's value, and how AVG and STDDEV are
// finished. Invariant: integer sums wrap in their column's width (32 or 64 bits) and never overflow
// in signed arithmetic; a NULL group value counts as zero for SUM, AVG and COUNT.
#pragma once

#include <cstdint>

#include "engine/runtime/fieldtypes.h"
#include "engine/sql/parsing/queryitems.h"

namespace vaskor {

// Bytes a value buffer of these routines must hold: the widest native value (a BCD record).
inline constexpr int kAggregateValueSize = 40;

// What a source value turns into before it is folded.
enum TAggregateInput : uint8_t {
  aiOwnColumn = 0,  // the column of the aggregate itself (by its kind)
  aiFloat = 1,      // the plain-sum column of STDDEV
};

// Converts in place the native value of a source column of `sourceType` into the value of the
// aggregate's column. SUM, RUNSUM, AVG: small integer and word to integer, integer to large integer;
// STDDEV: the float value squared; COUNT: the integer 1; aiFloat: the float value.
void AggregateInputValue(TAggregateKind kind, TFieldDataType sourceType, uint8_t* value,
                         TAggregateInput input = aiOwnColumn);

// The native value of a numeric type as a double (BCD through its Currency value).
double AggregateFloatOf(TFieldDataType type, const uint8_t* value);

// Folds the row value into the group value of a column of `type` (size and scale of the column,
// the query's locale for strings). A NULL group value takes the row value for MIN and MAX and reads
// as zero for the sums and COUNT; afterwards the group value is not NULL.
void UpdateAggregateValue(TAggregateKind kind, TFieldDataType type, bool groupNull, uint8_t* groupValue,
                          const uint8_t* rowValue, uint16_t size, uint8_t scale, uint32_t locale);

// AVG: the group sum divided by the count in place (integer kinds truncate; count 0 gives 0).
void FinishAverage(TFieldDataType type, uint8_t* sum, int32_t count, uint8_t scale);

// STDDEV of n values with sum s and sum of squares q; 0 for one value, never NaN from rounding.
double FinishStdDev(int32_t count, double sum, double squares);

// True when LIST puts its separator before the next value: only once a value stands in the list.
inline bool ListSeparatorNeeded(bool listNull) { return !listNull; }

}  // namespace vaskor
