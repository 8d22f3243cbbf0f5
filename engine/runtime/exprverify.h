// The type verifier of expression trees: resolves columns, checks every operand against what its
// operator or function accepts, and gives every node its final type, size and scale. Invariant:
// after every rewrite each node's Parent is the node that holds it, and no tree more than one
// level deeper than kMaxExpressionDepth is walked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/exprparser.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {

// Bit n stands for data type n, respectively subtype n.
using TTypeSet = uint32_t;
using TSubTypeSet = uint64_t;

constexpr TTypeSet TypeBit(TFieldDataType type) {
  return TTypeSet{1} << type;
}
constexpr TSubTypeSet SubTypeBit(TFieldSubType subType) {
  return TSubTypeSet{1} << subType;
}

// Node kinds named by the kind error, in the order the message lists them.
enum TNodeKind : uint8_t {
  nkUnaryOperator = 0x01,
  nkBinaryOperator = 0x02,
  nkCompareOperator = 0x04,
  nkExtendedOperator = 0x08,
  nkColumn = 0x10,
  nkConstant = 0x20,
  nkFunction = 0x40,
};

// Fills a column node (field number, qualifier, source table, type, subtype, size, scale); false
// when there is no such column.
using TColumnResolver = bool (*)(void* object, TExpToken* column);

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(void* owner = nullptr) : Owner(owner) {}

  void* Owner = nullptr;  // cursor or statement handle; not owned
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string Context;  // ends every message, e.g. "filter expression"
  void* ResolverObject = nullptr;
  TColumnResolver ColumnResolver = nullptr;  // none: columns stay as they are
  // Set by the SQL engine, whose ResolverObject is then its query: LASTAUTOINC and IDENT_CURRENT
  // get a source table of that query.
  TExpressionSqlHost* SqlHost = nullptr;

  void SetColumnResolver(void* object, TColumnResolver resolver);

  // Verifies the whole tree. wrapBooleans turns a bare boolean or integer condition into a
  // comparison with TRUE; nullAllowed lets untyped NULL literals pass every check.
  void Verify(TExpToken* root, bool wrapBooleans, bool nullAllowed);

  void CheckType(const TExpToken* node, TTypeSet types, TSubTypeSet subTypes, bool nullAllowed) const;
  void CheckStringOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckBlobOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckOrderableOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckConditionOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckNumericOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckAverageOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckIntegerOperand(const TExpToken* node, bool nullAllowed) const;
  void CheckDateTimeOperand(const TExpToken* node, bool nullAllowed) const;
  // Whether right may stand beside left (alternatives, BETWEEN-like pairs, function arguments).
  void CheckComparable(const TExpToken* left, const TExpToken* right, bool nullAllowed) const;
  // A string literal b beside a date, time or timestamp a is converted to a's type, or refused.
  void CoerceDateLiteral(const TExpToken* a, TExpToken* b) const;

  [[noreturn]] void ErrorExpected(const TExpToken* node, std::string_view what) const;
  [[noreturn]] void ErrorExpectedKind(const TExpToken* node, uint8_t kinds) const;
  void RequireColumn(const TExpToken* node) const;
  void RequireConstant(const TExpToken* node) const;
  void RequireColumnOrConstant(const TExpToken* node) const;
  [[noreturn]] void ErrorAtPosition(int32_t line, int32_t column, std::string_view message) const;
  // At the node's last position: its latest leaf through operators.
  [[noreturn]] void ErrorAtToken(const TExpToken* node, std::string_view message) const;

 private:
  void VerifyNode(TExpToken* node, TExpToken* parent, int depth);
  void VerifyUnary(TExpToken* node, int depth);
  void VerifyBinary(TExpToken* node, int depth);
  void VerifyExtended(TExpToken* node, int depth);
  void VerifyFunction(TExpToken* node, int depth);
  void VerifyCast(TExpToken* node);
  void SizeCastTarget(TExpToken* cast, const TExpToken* value);
  void CheckBinaryOperands(TExpTokenCode code, const TExpToken* left, const TExpToken* right,
                           bool nullAllowed) const;
  void CheckNonNullAlternatives(std::string_view name, size_t first, TExpToken* node);
  void ReadExtractLiteral(TExpToken* argument) const;
  void WrapBoolean(TExpToken* node);
  void SetStringSize(TExpToken* node, int64_t size) const;
  TExpToken* Argument(const TExpToken* node, size_t index) const;

  bool wrapBooleans_ = false;
  bool nullAllowed_ = false;
};

// A function node of UPPER or LOWER.
bool IsCaseFunction(const TExpToken* node);
// UPPER or LOWER of exactly one argument that is a column.
bool IsCaseFunctionOfColumn(const TExpToken* node);
bool IsTextSearchFunction(const TExpToken* node);

// Longest string or BLOB size the verifier gives a node (a REPEAT or a concatenation): larger sizes
// are refused with an engine error instead of allocating them.
inline constexpr int64_t kMaxComputedSize = int64_t{1} << 24;

}  // namespace vaskor
