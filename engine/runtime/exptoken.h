// The node of every expression tree (filters, SQL expressions, remote filters): its class and code
// numbers, which the wire form carries, and its value buffer. Invariant: a node always holds a
// value buffer of at least 1024 bytes, and `Size()` never exceeds `Capacity()`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/fieldtypes.h"

namespace vaskor {

enum TExpTokenClass : uint8_t {
  tcNone = 0,  // a new node, before the parser classifies it
  tcUnaryOperator = 1,
  tcBinaryOperator = 2,
  tcCompareOperator = 3,  // partial-length compare made by preparation from =, <>, LIKE, NOT LIKE
  tcExtendedOperator = 4,
  tcColumn = 5,
  tcConstant = 6,
  tcReserved = 7,  // never built
  tcFunction = 8,
};

// Codes 1, 2, 12 to 14, 103 and 104 are not assigned.
enum TExpTokenCode : uint8_t {
  ecNone = 0,  // columns and constants
  ecEqual = 3,
  ecNotEqual = 4,
  ecGreater = 5,
  ecLess = 6,
  ecGreaterOrEqual = 7,
  ecLessOrEqual = 8,
  ecNot = 9,
  ecAnd = 10,
  ecOr = 11,
  ecNegate = 15,
  ecPlus = 16,
  ecAdd = 17,
  ecSubtract = 18,
  ecMultiply = 19,
  ecDivide = 20,
  ecSum = 21,
  ecRunSum = 22,
  ecCount = 23,
  ecMin = 24,
  ecMax = 25,
  ecAvg = 26,
  ecStdDev = 27,
  ecLike = 28,
  ecIn = 29,
  ecInSelect = 30,
  ecUpper = 31,
  ecLower = 32,
  ecBetween = 33,
  ecNotBetween = 34,
  ecNotLike = 35,
  ecNotIn = 36,
  ecNotInSelect = 37,
  ecSubstring = 38,
  ecReplace = 39,
  ecPosition = 40,
  ecOccurs = 41,
  ecTrimLeading = 42,
  ecTrimTrailing = 43,
  ecTrimBoth = 44,
  ecLength = 45,
  ecLeft = 46,
  ecRight = 47,
  ecRepeat = 48,
  ecConcat = 49,
  ecCast = 50,
  ecExtractYear = 51,
  ecExtractMonth = 52,
  ecExtractWeek = 53,
  ecExtractDay = 54,
  ecExtractDayOfWeek = 55,
  ecExtractDayOfYear = 56,
  ecExtractHour = 57,
  ecExtractMinute = 58,
  ecExtractSecond = 59,
  ecExtractMSecond = 60,
  ecYearsFromMSecs = 61,
  ecDaysFromMSecs = 62,
  ecHoursFromMSecs = 63,
  ecMinsFromMSecs = 64,
  ecSecsFromMSecs = 65,
  ecMSecsFromMSecs = 66,
  ecIf = 67,
  ecCoalesce = 68,
  ecIfNull = 69,
  ecAbs = 70,
  ecRound = 71,
  ecMod = 72,
  ecAcos = 73,
  ecAsin = 74,
  ecAtan = 75,
  ecAtan2 = 76,
  ecCeiling = 77,
  ecCos = 78,
  ecCot = 79,
  ecDegrees = 80,
  ecExp = 81,
  ecFloor = 82,
  ecLog = 83,
  ecLog10 = 84,
  ecPi = 85,
  ecPower = 86,
  ecRadians = 87,
  ecRand = 88,
  ecSign = 89,
  ecSin = 90,
  ecSqrt = 91,
  ecTan = 92,
  ecTruncate = 93,
  ecTextSearch = 94,
  ecTextOccurs = 95,
  ecLastAutoInc = 96,
  ecIdentCurrent = 97,
  ecCustomFunction = 98,
  ecCurrentDate = 99,
  ecCurrentTime = 100,
  ecCurrentTimestamp = 101,
  ecCurrentGuid = 102,
  ecNullIf = 105,
  ecCase = 106,
  ecCaseWhenList = 107,
  ecCaseThenList = 108,
  ecList = 109,
};

class TExpToken;

// A binary operator's routine: the code, both operands, the locale of string comparisons and the
// node that receives the result.
using TBinaryRoutine = void (*)(uint8_t code, const TExpToken& left, const TExpToken& right, uint32_t locale,
                                TExpToken& result);

// One expression node. The tree owns its nodes through Left, Right and Args, but a node's
// destructor frees neither its operands nor its arguments: a whole tree is freed by
// `FreeExpression`, and `Assign` makes shallow copies that share operands, so only one owner of a
// subtree may free it. Parent, SourceTable, SubQuery, ValueSource and CustomFunction are
// references to objects owned elsewhere.
class TExpToken {
 public:
  static constexpr int32_t kMinCapacity = 1024;

  TExpToken();
  ~TExpToken() = default;
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // 1 to 1024 (and 0 or less, which keeps the minimum rather than leaving the node without a
  // buffer) set 1024 bytes, shrinking a larger buffer; above 1024 grows to n and never shrinks.
  // Contents are kept up to the new capacity; grown bytes are zero. Raises EOutOfMemory (the node
  // unchanged) when the buffer cannot be had.
  void SetCapacity(int32_t n);
  // When n differs from Size(): sets the capacity by the same rules and Size() to n (a negative n
  // counts as 0).
  void SetSize(int32_t n);

  int32_t Capacity() const { return capacity_; }
  int32_t Size() const { return size_; }
  uint8_t* Value() { return value_.get(); }
  const uint8_t* Value() const { return value_.get(); }

  // Argument i, or nullptr when i is outside the list.
  TExpToken* GetArg(int i) const;
  // Extends the list with nullptr entries up to i + 1 when it is shorter, then stores node at i.
  // A negative i changes nothing.
  void SetArg(int i, TExpToken* node);

  // Shallow copy of everything but Line, Column, ValueSource, the wire positions and
  // CustomFunction; operands and argument entries become shared with `other`.
  void Assign(const TExpToken& other);
  // A new node that Assign made a copy of `other`: its buffer is written once, by the copy.
  static TExpToken* NewCopy(const TExpToken& other);
  // The value buffer (capacity and contents), null flag, type, subtype, size and scale.
  void AssignValue(const TExpToken& other);

  std::string Text;
  TExpTokenClass TokenClass = tcNone;
  TExpTokenCode Code = ecNone;
  uint8_t OptimizeLevel = 0;
  int32_t EstimatedCount = 0;
  int64_t EstimatedCost = 0;
  int32_t Depth = 0;
  std::string ColumnName;
  int16_t FieldNo = 0;
  std::string TableQualifier;
  void* SourceTable = nullptr;  // the SQL engine's source table or a TDataCursor
  void* SubQuery = nullptr;     // the parser's owner, or the sub-select of IN (SELECT ...)
  bool IsNull = false;
  int32_t PartialLength = 0;
  bool CaseInsensitive = false;
  uint8_t Reserved = 0;
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
  uint8_t Scale = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  TExpToken* ValueSource = nullptr;
  std::vector<TExpToken*> Args;
  int32_t LeftPos = 0;
  int32_t RightPos = 0;
  int32_t ArgsPos = 0;
  int32_t WritePos = 0;
  int32_t ReadPos = 0;
  void* CustomFunction = nullptr;

  // The operator routines that evaluation chose for the code and operand types in their `Key`;
  // chosen again whenever they differ. Two, for the two comparisons of BETWEEN. A cache only:
  // Assign, SameNode and the wire form leave it alone.
  struct TDispatch {
    uint32_t Key = 0;
    TBinaryRoutine Routine = nullptr;
  } Dispatch[2];

 private:
  struct TUncleared {};
  // A buffer of `capacity` bytes that the caller fills at once.
  TExpToken(TUncleared, int32_t capacity);
  void CopyBuffer(const TExpToken& other);

  int32_t capacity_ = 0;
  int32_t size_ = 0;
  std::unique_ptr<uint8_t[]> value_;
};

// Equal class, code, partial length, case flag, reserved byte, type, subtype, size and scale,
// column names and qualifiers equal ignoring case, and for constants equal null flags and equal
// first Size() bytes. Text, operands and arguments are not looked at. Two null pointers are the
// same node; a null and a node are not.
bool SameNode(const TExpToken* a, const TExpToken* b);

// Frees the node, its operands and every non-null argument, and sets the reference to nullptr
// (nullptr allowed). The tree must not share nodes (see Assign). Works without recursion, so no
// depth of tree can exhaust the stack.
void FreeExpression(TExpToken*& tree);

}  // namespace vaskor
