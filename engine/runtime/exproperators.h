// The operators of the expression language over operand values already held in their nodes:
// unary, binary and partial-length compares, and the numeric conversion of folded constants.
// Invariant: none of them raises or allocates; integer arithmetic wraps in unsigned types and BCD
// arithmetic is carried in 128 bits, so no operand pair is undefined behaviour.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/runtime/exptoken.h"

namespace vaskor {

// ---- Reading and writing the value buffer of a node (unaligned, host order).

template <typename T>
T ReadValue(const TExpToken& node) {
  T value;
  std::memcpy(&value, node.Value(), sizeof(T));
  return value;
}

template <typename T>
void WriteValue(TExpToken& node, T value) {
  std::memcpy(node.Value(), &value, sizeof(T));
}

// -1, 0 or 1 as a is below, equal to or above b; 0 also for a pair without order (NaN).
template <typename T>
int CompareSign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Whether the comparison `code` (= <> > < >= <=) holds for `c`, the sign of left against right.
inline bool ComparisonHolds(uint8_t code, int c) {
  switch (code) {
    case ecEqual:
      return c == 0;
    case ecNotEqual:
      return c != 0;
    case ecGreater:
      return c > 0;
    case ecLess:
      return c < 0;
    case ecGreaterOrEqual:
      return c >= 0;
    default:
      return c <= 0;
  }
}

// The stored boolean (int16), TRUE for any non-zero value.
inline bool StoredBoolean(const TExpToken& node) {
  return ReadValue<int16_t>(node) != 0;
}

// NULL with the value zeroed over the node's size.
void SetNullValue(TExpToken& node);

// Writes -1 or 0, normalised to 1 or 0 when the node is of boolean type.
void WriteBooleanResult(TExpToken& node, bool flag);

// The text of a string or BLOB node up to its terminator. A buffer without terminator (a BLOB of
// raw bytes) ends at its capacity, so no read leaves the buffer.
std::string_view StoredText(const TExpToken& node);

// A zero-terminated form of the same text; `spare` receives a copy only when the buffer holds no
// terminator at all, so ordinary values cost no allocation.
const char* TerminatedText(const TExpToken& node, std::string& spare);

bool IsIntegerType(TFieldDataType type);  // small integer, integer, word, large integer
bool IsTextType(TFieldDataType type);     // string or BLOB

// The value truncated toward zero and clamped to T's range; NaN gives 0.
template <typename T>
T TruncatedClamp(long double value) {
  if (value != value) return 0;
  if (value <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// ---- The numbers of a value, by its type.

// Integers by value, float as stored, BCD as its decimal value; any other type 0.
long double FloatValueOf(TFieldDataType type, const uint8_t* value);
// Small integer, integer and word by value, large integer by its low 32 bits; any other type 0.
int32_t IntegerValueOf(TFieldDataType type, const uint8_t* value);

// ---- Operators. The result node's type, size and scale are set by the caller; the routines write
// the value and set IsNull where the operator yields NULL. A type pair that no rule covers leaves
// the result's value as it was.

void EvaluateUnaryOperator(TExpTokenCode code, const TExpToken& operand, TExpToken& result);
// Only the low seven bits of the code count.
void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right, uint32_t locale,
                            TExpToken& result);

// ---- Dispatch chosen once per node.

// A routine that gives exactly what EvaluateBinaryOperator gives for this code and these operand
// types: one without type tests for two numbers (integers, floats, BCDs), two dates, two times or
// two strings under the comparisons and + - * /, EvaluateBinaryOperator itself for every other
// code or pair. The routine is called with the same code.
TBinaryRoutine SelectBinaryRoutine(uint8_t code, TFieldDataType left, TFieldDataType right);

// EvaluateBinaryOperator through the routine cached in `result`'s dispatch slot (0 or 1), chosen
// again only when the code or an operand's type differs from that slot's last call.
inline void EvaluateBinaryDispatched(uint8_t code, const TExpToken& left, const TExpToken& right,
                                     uint32_t locale, TExpToken& result, int slot = 0) {
  code &= 0x7F;
  const uint32_t key =
      0x1000000u | uint32_t{code} << 16 | uint32_t{left.DataType} << 8 | uint32_t{right.DataType};
  TExpToken::TDispatch& cached = result.Dispatch[slot & 1];
  if (cached.Key != key) {
    cached.Routine = SelectBinaryRoutine(code, left.DataType, right.DataType);
    cached.Key = key;
  }
  cached.Routine(code, left, right, locale, result);
}

// = (3) and <> (4) of two strings over at most `partialLength` leading characters (0: whole).
void EvaluatePartialCompare(TExpTokenCode code, uint16_t partialLength, bool caseInsensitive, uint32_t locale,
                            TExpToken& result, const TExpToken& right, const TExpToken& left);

// Converts one numeric, date or boolean value to the target type (truncating toward zero and
// clamping to the target's range). False, with nothing written, for a pair that does not convert.
// `exact` tells whether the target holds the very value of the source.
bool ConvertNumericValue(TFieldDataType sourceType, const uint8_t* source, TFieldDataType targetType,
                         uint8_t* target, int targetScale, bool* exact = nullptr);

}  // namespace vaskor
