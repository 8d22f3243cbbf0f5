// Evaluation by node class: operators short-circuit where the outcome is decided, extended
// operators always end in a normalised 0 or 1, and columns come only through the caller's reader.
#include "engine/runtime/expreval.h"

#include <algorithm>
#include <string>

#include "engine/runtime/convert.h"
#include "engine/runtime/engineservices.h"
#include "engine/runtime/exprcustom.h"
#include "engine/runtime/exprfunctions.h"
#include "engine/runtime/exproperators.h"
#include "engine/runtime/matching.h"

namespace vaskor {

namespace {

void WriteNormalised(TExpToken& node, bool flag) {
  WriteValue<int16_t>(node, flag ? 1 : 0);
}

// ApplyBinaryOperator, inline in the evaluator's own operators: the cached path costs no call.
[[gnu::always_inline]] inline void Apply(uint8_t code, const TExpToken& left, const TExpToken& right,
                                         const TEvalContext& context, TExpToken& result, int slot = 0) {
  // The general path takes no slot, so `slot` matters only for the dispatched path, where it picks
  // the routine cached in `result`. A node that makes two compares per record needs a slot for
  // each.
  if (context.GeneralOperators) {
    EvaluateBinaryOperator(code, left, right, context.Locale, result);
  } else {
    EvaluateBinaryDispatched(code, left, right, context.Locale, result, slot);
  }
}

// = or another compare of two evaluated operands into the node; FALSE where no rule applies.
bool CompareInto(TExpToken& node, uint8_t code, const TExpToken& left, const TExpToken& right,
                 const TEvalContext& context, int slot = 0) {
  // The zero goes in first because the operator may leave the value untouched, and StoredBoolean
  // would then read the outcome of an earlier compare or record. The node's own buffer serves as
  // scratch here; the extended operators overwrite it with their final 0 or 1.
  WriteValue<int16_t>(node, 0);
  Apply(code, left, right, context, node, slot);
  return StoredBoolean(node);
}

void EvaluateBinary(TExpToken& node, const TEvalContext& context) {
  TExpToken& left = RequiredOperand(node.Left);
  TExpToken& right = RequiredOperand(node.Right);
  EvaluateExpression(left, context);
  if (node.Code == ecAnd || node.Code == ecOr) {
    // FALSE AND x is decided by the left side, as is TRUE OR x, so x is then not evaluated at all
    // and its node keeps whatever an earlier record left there. In both cases the result equals
    // the left value, which is why one write serves both operators.
    const bool decided = node.Code == ecAnd ? !StoredBoolean(left) : StoredBoolean(left);
    if (decided) {
      WriteBooleanResult(node, StoredBoolean(left));
      return;
    }
    // Left did not decide, so the outcome is Right's.
    EvaluateExpression(right, context);
    WriteBooleanResult(node, StoredBoolean(right));
    return;
  }
  EvaluateExpression(right, context);
  if (node.Code == ecAdd && IsTextType(left.DataType) && IsTextType(right.DataType)) {
    // Text sizes count the terminator, and the joined text needs only one: sizes 3 and 4 give 6.
    // Two operands of size 0 would give -1, so the floor of 1 keeps room for the terminator. The
    // size has to be set before Apply writes the joined text.
    node.SetSize(std::max(1, left.Size() + right.Size() - 1));
    node.Scale = 0;
  }
  Apply(node.Code, left, right, context, node);
}

void EvaluatePartial(TExpToken& node, const TEvalContext& context) {
  TExpToken& left = RequiredOperand(node.Left);
  TExpToken& right = RequiredOperand(node.Right);
  EvaluateExpression(left, context);
  EvaluateExpression(right, context);
  // Only the left operand's type picks the path. For a non-text left side, the partial length and
  // the case flag play no part and the plain compare decides.
  if (IsTextType(left.DataType)) {
    EvaluatePartialCompare(node.Code, static_cast<uint16_t>(node.PartialLength), node.CaseInsensitive,
                           context.Locale, node, right, left);
  } else {
    Apply(node.Code, left, right, context, node);
  }
}

// Kept out of line, like the column error below, so that the text spares do not enlarge the frame
// of every recursive evaluation.
[[gnu::noinline]] bool LikeOutcome(TExpToken& node, const TEvalContext& context) {
  TExpToken& value = RequiredOperand(node.GetArg(0));
  TExpToken& pattern = RequiredOperand(node.GetArg(1));
  EvaluateExpression(value, context);
  EvaluateExpression(pattern, context);
  // The escape operand is optional and is not evaluated here: its first byte is read as it stands,
  // and a missing one is passed on as 0.
  const TExpToken* escape = node.GetArg(2);
  // A NULL on either side counts as no match. EvaluateExtended then turns that into 0 for LIKE and
  // 1 for NOT LIKE.
  if (value.IsNull || pattern.IsNull) return false;
  std::string valueSpare;
  std::string patternSpare;
  return LikeMatch(context.Locale, TerminatedText(value, valueSpare), TerminatedText(pattern, patternSpare),
                   escape == nullptr ? 0 : static_cast<char>(escape->Value()[0]));
}

// Items are evaluated one by one and the search stops at the first match, so later items may go
// unevaluated. A list without items gives false. Each compare reuses the node's buffer, which is
// free until the caller writes the final outcome.
bool InOutcome(TExpToken& node, const TEvalContext& context) {
  TExpToken& value = RequiredOperand(node.GetArg(0));
  EvaluateExpression(value, context);
  for (size_t i = 1; i < node.Args.size(); ++i) {
    TExpToken& item = RequiredOperand(node.Args[i]);
    EvaluateExpression(item, context);
    if (CompareInto(node, ecEqual, value, item, context)) return true;
  }
  return false;
}

bool InSelectOutcome(TExpToken& node, const TEvalContext& context) {
  // The tested value must be current before the filter is applied, since the sub-query receives
  // the whole node and matches its rows against that value. The second operand is only the carrier
  // of the sub-query and is not evaluated itself.
  EvaluateExpression(RequiredOperand(node.GetArg(0)), context);
  auto* query = static_cast<TExpSubQuery*>(RequiredOperand(node.GetArg(1)).SubQuery);
  if (query == nullptr) RaiseEvaluationError("Sub-query of IN (SELECT ...) missing");
  // The count is meaningful only after this call has restricted the result to the current value,
  // so the order of the two calls is fixed.
  query->ApplySubQueryFilter(node);
  return query->ResultRecordCount() > 0;
}

bool BetweenOutcome(TExpToken& node, const TEvalContext& context) {
  TExpToken& value = RequiredOperand(node.GetArg(0));
  TExpToken& low = RequiredOperand(node.GetArg(1));
  TExpToken& high = RequiredOperand(node.GetArg(2));
  EvaluateExpression(value, context);
  EvaluateExpression(low, context);
  EvaluateExpression(high, context);
  // Both bounds are inclusive, and both are evaluated even when the first compare fails. The
  // second compare uses slot 1, so that its <= routine and the >= routine in slot 0 do not
  // displace each other on every record.
  return CompareInto(node, ecGreaterOrEqual, value, low, context) &&
         CompareInto(node, ecLessOrEqual, value, high, context, 1);
}

void EvaluateExtended(TExpToken& node, const TEvalContext& context) {
  switch (node.Code) {
    case ecLike:
    case ecNotLike:
      // Comparing the outcome with "is this the plain operator" negates it for the NOT form. A
      // match under NOT LIKE gives true == false, hence 0; no match gives false == false, hence 1.
      // The other pairs below work the same way.
      WriteNormalised(node, LikeOutcome(node, context) == (node.Code == ecLike));
      break;
    case ecIn:
    case ecNotIn:
      WriteNormalised(node, InOutcome(node, context) == (node.Code == ecIn));
      break;
    case ecInSelect:
    case ecNotInSelect:
      WriteNormalised(node, InSelectOutcome(node, context) == (node.Code == ecInSelect));
      break;
    case ecBetween:
    case ecNotBetween:
      WriteNormalised(node, BetweenOutcome(node, context) == (node.Code == ecBetween));
      break;
    default:
      break;
  }
}

[[noreturn, gnu::noinline]] void RaiseIllegalColumn(const TExpToken& node) {
  EngineServices().RaiseError(
      VASKOR_SQLPARSE, {.Message = "Internal error: Column \"" + node.ColumnName + "\" specified illegally"});
}

}  // namespace

void ApplyBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                         const TEvalContext& context, TExpToken& result, int slot) {
  Apply(code, left, right, context, result, slot);
}

void RaiseEvaluationError(std::string_view message) {
  EngineServices().RaiseError(VASKOR_SQLEXEC, {.Message = std::string(message)});
}

TExpToken& RequiredOperand(TExpToken* operand) {
  if (operand == nullptr) RaiseEvaluationError("Operand missing in expression");
  return *operand;
}

void EvaluateExpression(TExpToken& node, const uint8_t* recordBuffer, void* callbackObject,
                        TColumnReader columnReader, uint32_t locale) {
  // GeneralOperators is left at its default of false, so callers of this overload get the cached
  // routines.
  EvaluateExpression(node, TEvalContext{recordBuffer, callbackObject, columnReader, locale});
}

void EvaluateExpression(TExpToken& node, const TEvalContext& context) {
  // These nodes already hold their value. They must leave before the null flag is cleared below,
  // or a NULL constant would turn into a present value.
  if (node.TokenClass == tcConstant || node.TokenClass == tcReserved || node.TokenClass == tcNone) return;
  // The flag from the previous record is dropped here; whichever step computes the value has to
  // set it again for a NULL result.
  node.IsNull = false;
  switch (node.TokenClass) {
    case tcUnaryOperator: {
      TExpToken& operand = RequiredOperand(node.Left);
      EvaluateExpression(operand, context);
      EvaluateUnaryOperator(node.Code, operand, node);
      break;
    }
    case tcBinaryOperator:
      EvaluateBinary(node, context);
      break;
    case tcCompareOperator:
      EvaluatePartial(node, context);
      break;
    case tcExtendedOperator:
      EvaluateExtended(node, context);
      break;
    case tcColumn:
      if (context.ColumnReader == nullptr) RaiseIllegalColumn(node);
      context.ColumnReader(context.CallbackObject, context.RecordBuffer, node);
      break;
    case tcFunction:
      if (node.Code == ecCustomFunction) {
        EvaluateCustomFunction(node, context);
      } else {
        EvaluateFunction(node, context);
      }
      break;
    default:
      break;
  }
}

void AssignTyped(TExpToken& target, const TExpToken& source) {
  if (source.IsNull) {
    target.IsNull = true;
    // A NULL BLOB keeps one zero byte rather than the length of its last value. Targets of other
    // types keep their size and are zeroed over it.
    if (target.DataType == fdBlob) target.SetSize(1);
    std::memset(target.Value(), 0, static_cast<size_t>(target.Size()));
  } else if (source.DataType == fdBlob || target.DataType == fdBlob) {
    target.IsNull = false;
    if (target.DataType == fdString) {
      // The last byte of the string is reserved for the terminator: a 10-byte BLOB put into a
      // string of size 5 keeps 4 bytes.
      const int32_t count = std::min(source.Size(), target.Size());
      std::memset(target.Value(), 0, static_cast<size_t>(target.Size()));
      std::memmove(target.Value(), source.Value(), static_cast<size_t>(std::max(0, count)));
      if (target.Size() > 0) target.Value()[target.Size() - 1] = 0;
    } else if (&target != &source) {
      // A BLOB target takes over the source's full size, so a string stored in it brings its
      // terminator along. Assigning a node to itself needs no work.
      target.SetSize(source.Size());
      std::memcpy(target.Value(), source.Value(), static_cast<size_t>(source.Size()));
    }
  } else {
    // The conversion runs in the target's own buffer, as large as the larger of both values.
    const int32_t room = std::max(source.Size(), target.Size());
    // A string of size 20 cast to a 4-byte integer needs 20 bytes here, because the source text
    // lies in the buffer while it is converted. The buffer pointer is fetched only afterwards,
    // since growing may move the storage.
    if (room > target.Capacity()) target.SetCapacity(room);
    uint8_t* buffer = target.Value();
    // When source and target are the same node, the bytes are already in place, and clearing the
    // buffer would destroy them.
    if (&target != &source) {
      std::memset(buffer, 0, static_cast<size_t>(room));
      std::memcpy(buffer, source.Value(), static_cast<size_t>(source.Size()));
    }
    const bool converted = ConvertFieldValue(source.DataType, source.Size(), source.Scale, target.DataType,
                                             target.Size(), target.Scale, buffer);
    // A text cut to a shorter string target is the intended CAST result, not a failure.
    const bool cut = source.DataType == fdString && target.DataType == fdString;
    if (converted || cut) {
      target.IsNull = false;
      if (target.DataType == fdString && target.Size() > 0) buffer[target.Size() - 1] = 0;
      // Source bytes beyond the target's size are cleared: in the 20-to-4 case the last 16, so no
      // remains of the text stay behind the number.
      if (room > target.Size())
        std::memset(buffer + target.Size(), 0, static_cast<size_t>(room - target.Size()));
    } else {
      target.IsNull = true;
      std::memset(buffer, 0, static_cast<size_t>(room));
    }
  }
  // This runs after every branch, so a boolean target ends up normalised whether its value was
  // copied, converted or zeroed for NULL.
  if (target.DataType == fdBoolean) WriteValue<int16_t>(target, NormalizeBoolean(ReadValue<int16_t>(target)));
}

}  // namespace vaskor
