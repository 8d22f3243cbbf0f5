// The evaluator of expression trees: one record at a time, each node's value written into that
// node's own buffer. Invariant: evaluating a tree of fixed-size values allocates nothing, so a
// filter costs no heap traffic per record; a tree is evaluated by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/runtime/exptoken.h"

namespace vaskor {

// Fills a column node's value, size and null flag from the record buffer; may set its SourceTable.
using TColumnReader = void (*)(void* callbackObject, const uint8_t* recordBuffer, TExpToken& column);

// What the evaluator needs of the table behind a column or a function node. A node's
// `SourceTable`, when set, points to one of these (the cursor or the SQL engine's source table
// stores itself as this interface).
class TExpSourceTable {
 public:
  virtual ~TExpSourceTable() = default;
  virtual std::string_view ExpTableName() const = 0;
  // TEXTSEARCH and TEXTOCCURS of the words in the column's current value.
  virtual bool ExpTextSearch(const TExpToken& column, std::string_view words) = 0;
  virtual int32_t ExpTextOccurs(const TExpToken& column, std::string_view words) = 0;
  virtual int32_t ExpLastAutoIncValue() = 0;
};

// The sub-select of IN (SELECT ...): the `SubQuery` of the operand node points to one of these.
class TExpSubQuery {
 public:
  virtual ~TExpSubQuery() = default;
  // Restricts the sub-query's result to the rows that match the tested value of `node`.
  virtual void ApplySubQueryFilter(TExpToken& node) = 0;
  virtual int64_t ResultRecordCount() = 0;
};

struct TEvalContext {
  const uint8_t* RecordBuffer = nullptr;
  void* CallbackObject = nullptr;
  TColumnReader ColumnReader = nullptr;
  uint32_t Locale = 0;
  // Operators test the operand types at every call instead of using the routine cached per node:
  // the reference that the cached routines are held to.
  bool GeneralOperators = false;
};

// Computes the node's value for one record. Recursion follows the tree's depth, which the parser
// and the wire reader bound. Raises 11949 for a column without a reader, 11950 for a tree whose
// shape its class does not allow and for failing functions; the tree then holds partial values.
void EvaluateExpression(TExpToken& node, const uint8_t* recordBuffer, void* callbackObject,
                        TColumnReader columnReader, uint32_t locale);
void EvaluateExpression(TExpToken& node, const TEvalContext& context);

// The source's value converted into the target's type, size and scale (CAST, IF, IFNULL, COALESCE,
// CASE). A value that does not convert makes the target NULL; a string is cut to the target size.
void AssignTyped(TExpToken& target, const TExpToken& source);

// EvaluateBinaryOperator through the routine that `result` caches in the slot for the operand
// types (see EvaluateBinaryDispatched), or the general one when the context asks for it.
void ApplyBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                         const TEvalContext& context, TExpToken& result, int slot = 0);

// Raises 11950 with the message.
[[noreturn]] void RaiseEvaluationError(std::string_view message);
// The operand itself; a missing one (a tree of the wrong shape) raises 11950.
TExpToken& RequiredOperand(TExpToken* operand);

}  // namespace vaskor
