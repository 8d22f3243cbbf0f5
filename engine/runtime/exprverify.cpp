// Type checks and result types of every operator and function, date literal coercion, CAST sizing
// and the boolean wrap. Invariant: a check never reads outside a node's value buffer, whatever the
// sizes a tree from a client claims, and every rewrite relinks the parents it touches.
#include "engine/runtime/exprverify.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/runtime/convert.h"
#include "engine/runtime/engineservices.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fieldsize.h"

namespace vaskor {
namespace {

// Checks an expression tree from the leaves up and writes the type, subtype, size and scale of the
// result onto its operators and functions. Verify stores two options and starts VerifyNode, which
// links a node to its parent and hands it on by token class; operands are visited first, because a
// node's type is worked out from theirs. Operand checks end in CheckType, which looks types up in
// bit sets, and failures end in RaiseError. The walk also rewrites the tree: date literals become
// native values and WrapBoolean turns truth values into comparisons with TRUE.
constexpr TTypeSet Types(std::initializer_list<TFieldDataType> types) {
  TTypeSet set = 0;
  for (TFieldDataType type : types) set |= TypeBit(type);
  return set;
}

constexpr TSubTypeSet SubTypes(std::initializer_list<TFieldSubType> subTypes) {
  TSubTypeSet set = 0;
  for (TFieldSubType subType : subTypes) set |= SubTypeBit(subType);
  return set;
}

// Boolean is not an integer kind here, so the checks that accept both add its bit themselves.
constexpr TTypeSet kIntegerKinds = Types({fdSmallInt, fdInteger, fdWord, fdLargeInt});
constexpr TTypeSet kNumbers = kIntegerKinds | Types({fdFloat, fdBCD});
constexpr TTypeSet kDateTimes = Types({fdDate, fdTime, fdTimeStamp});
// fdNone, the type of an untyped NULL, is left out on purpose of these sets: CheckType decides
// about it before it looks at a set.
constexpr TTypeSet kAllTypes = Types({fdString, fdDate, fdBlob, fdBoolean, fdSmallInt, fdInteger, fdFloat,
                                      fdBCD, fdBytes, fdTime, fdTimeStamp, fdWord, fdVarBytes, fdLargeInt});
constexpr TSubTypeSet kNone = SubTypes({fsNone});
constexpr TSubTypeSet kIntegerSubTypes = SubTypes({fsNone, fsAutoInc});
constexpr TSubTypeSet kNumberSubTypes = SubTypes({fsNone, fsMoney, fsAutoInc});
constexpr TSubTypeSet kStringSubTypes = SubTypes({fsNone, fsFixedChar, fsGuid});
constexpr TSubTypeSet kTextSubTypes = SubTypes({fsNone, fsMemo, fsFixedChar, fsGuid});
constexpr TSubTypeSet kAllButWide =
    SubTypes({fsNone, fsMoney, fsMemo, fsGraphic, fsAutoInc, fsFixedChar, fsGuid});
constexpr TSubTypeSet kEqualitySubTypes = kAllButWide;

// A pair of sets an operand is checked against; empty sets let nothing but NULL pass.
struct TTypePair {
  TTypeSet Types;
  TSubTypeSet SubTypes;
};

bool InSet(TTypeSet set, uint8_t type) {
  // The bound is tested first because shifting by the width of the mask or more is undefined in
  // C++. A type byte out of range is simply not in the set; InSubSet does the same for subtypes.
  return type < 32 && (set & (TTypeSet{1} << type)) != 0;
}

bool InSubSet(TSubTypeSet set, uint8_t subType) {
  return subType < 64 && (set & (TSubTypeSet{1} << subType)) != 0;
}

bool IsIntegerKind(uint8_t type) {
  return InSet(kIntegerKinds, type);
}

bool IsNumberKind(uint8_t type) {
  return InSet(kNumbers, type);
}

bool IsMemo(const TExpToken* node) {
  return node->DataType == fdBlob && node->SubType == fsMemo;
}

bool IsStringOrBlob(const TExpToken* node) {
  return node->DataType == fdString || node->DataType == fdBlob;
}

// The right operand of = beside a string or memo: strings as strings, anything else as text.
TTypePair TextPartner(const TExpToken* right) {
  if (right->DataType == fdString) return {TypeBit(fdString), kStringSubTypes};
  return {Types({fdString, fdBlob}), kTextSubTypes};
}

// What = and <> accept on the right of a left operand of this type.
TTypePair EqualityPartner(const TExpToken* left, const TExpToken* right) {
  switch (left->DataType) {
    case fdString:
      return TextPartner(right);
    case fdBlob:
      // The empty pair makes = and <> refuse a blob that is not a memo, whatever stands beside it,
      // except an untyped NULL where NULLs are allowed.
      return IsMemo(left) ? TextPartner(right) : TTypePair{0, 0};
    case fdDate:
    case fdTimeStamp:
      // No string type is listed for dates and times: a literal beside them has been made native
      // by CoerceDateLiteral before this pair is used.
      return {Types({fdDate, fdTimeStamp}), kNone};
    case fdTime:
      return {TypeBit(fdTime), kNone};
    case fdBoolean:
      return {TypeBit(fdBoolean) | kIntegerKinds, kIntegerSubTypes};
    case fdFloat:
    case fdBCD:
      return {kNumbers, kNumberSubTypes};
    case fdBytes:
    case fdVarBytes:
      return {Types({fdBytes, fdVarBytes}), kNone};
    default:
      if (IsIntegerKind(left->DataType)) return {TypeBit(fdBoolean) | kNumbers, kNumberSubTypes};
      return {0, 0};
  }
}

// The size of a value of the type as a field holds it; 0 for strings' and bytes' own sizes.
int32_t NaturalSize(uint8_t type) {
  if (type == fdString) return 0;
  return PhysicalFieldSize(static_cast<TFieldDataType>(type), fsNone, 0);
}

void SetType(TExpToken* node, TFieldDataType type, int32_t size, TFieldSubType subType = fsNone) {
  node->DataType = type;
  node->SubType = subType;
  node->SetSize(size);
  // The scale is cleared as well, so that a node verified again does not carry the scale of an
  // earlier type.
  node->Scale = 0;
}

void TakeType(TExpToken* node, const TExpToken* from) {
  node->DataType = from->DataType;
  node->SubType = from->SubType;
  node->SetSize(from->Size());
  node->Scale = from->Scale;
}

// The result of an arithmetic operator over the pair, looked up in this order only.
TFieldDataType LookUpArithmetic(TExpTokenCode code, uint8_t left, uint8_t right) {
  const bool smallInts = (left == fdSmallInt || left == fdInteger || left == fdWord) &&
                         (right == fdSmallInt || right == fdInteger || right == fdWord);
  // The larger type is matched on the left only. Integer + LargeInt finds nothing in this order
  // and gives fdLargeInt once BinaryResultType swaps the pair. In the same way BCD + Float finds
  // nothing here, since bcdPair leaves Float out, and gives fdFloat when swapped.
  const bool largeInt = left == fdLargeInt && IsIntegerKind(right);
  const bool floatPair = left == fdFloat && IsNumberKind(right);
  const bool bcdPair = left == fdBCD && (IsIntegerKind(right) || right == fdBCD);
  switch (code) {
    case ecAdd:
      // Two strings stay a string; as soon as one side is a blob the sum is a blob, which
      // BinaryResultSubType marks as a memo.
      if (left == fdString && right == fdString) return fdString;
      if ((left == fdString || left == fdBlob) && (right == fdString || right == fdBlob)) {
        return fdBlob;
      }
      if ((left == fdDate || left == fdTime || left == fdTimeStamp) && IsIntegerKind(right)) {
        return static_cast<TFieldDataType>(left);
      }
      // A sum that is neither text nor a date shares the numeric rules of multiplication.
      [[fallthrough]];
    case ecMultiply:
      if (code == ecMultiply || code == ecAdd) {
        if (smallInts) return fdInteger;
        if (largeInt) return fdLargeInt;
        if (floatPair) return fdFloat;
        if (bcdPair) return fdBCD;
      }
      return fdNone;
    case ecSubtract:
      if ((left == fdDate || left == fdTime || left == fdTimeStamp) && IsIntegerKind(right)) {
        return static_cast<TFieldDataType>(left);
      }
      if ((left == fdDate && right == fdDate) || (left == fdTime && right == fdTime)) {
        return fdInteger;
      }
      // A difference that starts from a timestamp is a float, while date minus date and time minus
      // time are integers.
      if (left == fdTimeStamp && (right == fdDate || right == fdTime || right == fdTimeStamp)) {
        return fdFloat;
      }
      if (smallInts) return fdInteger;
      if (largeInt) return fdLargeInt;
      if (floatPair) return fdFloat;
      if (bcdPair) return fdBCD;
      return fdNone;
    case ecDivide:
      if (floatPair) return fdFloat;
      if (bcdPair) return fdBCD;
      // Dividing two integers gives a float, so no integer division takes place through this
      // operator. The test comes after the Float and BCD pairs, which keep their own type.
      if (IsIntegerKind(left) && IsIntegerKind(right)) return fdFloat;
      return fdNone;
    case ecMod:
      if (smallInts) return fdInteger;
      if (largeInt) return fdLargeInt;
      return fdNone;
    default:
      return fdNone;
  }
}

TFieldDataType BinaryResultType(TExpTokenCode code, uint8_t left, uint8_t right) {
  // Relies on the order of the codes: whatever lies from ecEqual to ecOr is taken to give a
  // boolean. A code added inside that range would get this type too.
  if ((code >= ecEqual && code <= ecOr) || code == ecNot) return fdBoolean;
  const TFieldDataType type = LookUpArithmetic(code, left, right);
  // The second lookup also swaps operators that are not symmetric: Integer minus Date would come
  // out as fdDate. VerifyBinary must therefore run CheckBinaryOperands first, which refuses that
  // pair.
  return type != fdNone ? type : LookUpArithmetic(code, right, left);
}

TFieldSubType BinaryResultSubType(TExpTokenCode code, const TExpToken* left, const TExpToken* right,
                                  TFieldDataType result) {
  if (code == ecAdd && result == fdBlob) return fsMemo;
  const bool arithmetic = code == ecAdd || code == ecSubtract || code == ecMultiply || code == ecDivide;
  // One money operand is enough to make a sum, difference, product or quotient money, as long as
  // the result is a number. ecMod is not in the list and gives fsNone.
  if (arithmetic && IsNumberKind(result) && (left->SubType == fsMoney || right->SubType == fsMoney)) {
    return fsMoney;
  }
  return fsNone;
}

bool IsNullLiteral(const TExpToken* node) {
  return node->TokenClass == tcConstant && node->IsNull;
}

// An integer kind's stored value; 0 for a NULL or another type.
int64_t IntegerValue(const TExpToken* node) {
  // A NULL reads as 0, so a caller that must tell them apart has to look at IsNull itself.
  // SizeCastTarget makes use of this: a NULL length becomes 0 and fails its range test.
  if (node->IsNull) return 0;
  const uint8_t* value = node->Value();
  switch (node->DataType) {
    case fdSmallInt: {
      int16_t n;
      // Copied with memcpy because the buffer holds plain bytes, which need not be aligned for the
      // integer type.
      std::memcpy(&n, value, 2);
      return n;
    }
    case fdWord: {
      uint16_t n;
      std::memcpy(&n, value, 2);
      return n;
    }
    case fdInteger: {
      int32_t n;
      std::memcpy(&n, value, 4);
      return n;
    }
    case fdLargeInt: {
      int64_t n;
      std::memcpy(&n, value, 8);
      return n;
    }
    default:
      return 0;
  }
}

// The constant's text, never beyond its buffer.
std::string ConstantText(const TExpToken* node) {
  const auto* text = reinterpret_cast<const char*>(node->Value());
  return std::string(text, strnlen(text, static_cast<size_t>(node->Capacity())));
}

// A truth value is expected at the root and below NOT, AND and OR. Below an = it is not, which
// also keeps verification repeatable: a value that WrapBoolean has moved under its comparison has
// ecEqual as parent and is not wrapped a second time.
bool IsWrapParent(const TExpToken* parent) {
  if (parent == nullptr) return true;
  if (parent->TokenClass == tcUnaryOperator) return parent->Code == ecNot;
  return parent->TokenClass == tcBinaryOperator && (parent->Code == ecAnd || parent->Code == ecOr);
}

bool IsWrappable(const TExpToken* node) {
  if (node->TokenClass == tcColumn || node->TokenClass == tcConstant) return true;
  if (node->TokenClass != tcFunction) return false;
  // Only the functions listed here are wrapped. LENGTH, for one, gives an integer but is missing
  // from the list, so it stays as it is and AND refuses it as not boolean.
  switch (node->Code) {
    case ecCast:
    case ecTextSearch:
    case ecCustomFunction:
    case ecIf:
    case ecIfNull:
    case ecNullIf:
    case ecCoalesce:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The object is passed back to the resolver for each column and is also given to SqlHost when
// LASTAUTOINC or IDENT_CURRENT need a source table. Set both before Verify; without a resolver,
// columns are checked with the types they already have.
void TExpressionVerifier::SetColumnResolver(void* object, TColumnResolver resolver) {
  ResolverObject = object;
  ColumnResolver = resolver;
}

// ---- Errors

void TExpressionVerifier::ErrorAtPosition(int32_t line, int32_t column, std::string_view message) const {
  // Callers carry on as if the node had passed, often dereferencing the very pointer they found to
  // be null, so control must not come back from RaiseError.
  EngineServices().RaiseError(ErrorCode, {.Database = DatabaseName,
                                          .Table = TableName,
                                          .Message = std::string(message) + " in " + Context,
                                          .Line = line,
                                          .Column = column});
}

void TExpressionVerifier::ErrorAtToken(const TExpToken* node, std::string_view message) const {
  // The position comes from the leaf that LastPositionedLeaf picks below the node, whereas
  // ErrorExpected reports the node's own. The const_cast only serves that function's parameter
  // type.
  const TExpToken* leaf = LastPositionedLeaf(const_cast<TExpToken*>(node));
  ErrorAtPosition(leaf->Line, leaf->Column, message);
}

void TExpressionVerifier::ErrorExpected(const TExpToken* node, std::string_view what) const {
  ErrorAtPosition(node->Line, node->Column,
                  "Expected " + std::string(what) + " but instead found " + node->Text);
}

void TExpressionVerifier::ErrorExpectedKind(const TExpToken* node, uint8_t kinds) const {
  // Bit i of `kinds` selects name i, so this list and the nk flags must keep the same order.
  static constexpr const char* kNames[] = {
      "unary operator", "binary operator", "compare operator", "extended binary operator",
      "column name",    "constant value",  "function name"};
  std::vector<std::string_view> names;
  for (int i = 0; i < 7; ++i) {
    if ((kinds & (1 << i)) != 0) names.emplace_back(kNames[i]);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last of several names is joined with ", or ": two of them read "column name, or constant
    // value".
    if (i > 0) list += i + 1 == names.size() ? ", or " : ", ";
    list += names[i];
  }
  ErrorExpected(node, list);
}

void TExpressionVerifier::RequireColumn(const TExpToken* node) const {
  if (node->TokenClass != tcColumn) ErrorExpectedKind(node, nkColumn);
}

void TExpressionVerifier::RequireConstant(const TExpToken* node) const {
  if (node->TokenClass != tcConstant) ErrorExpectedKind(node, nkConstant);
}

void TExpressionVerifier::RequireColumnOrConstant(const TExpToken* node) const {
  if (node->TokenClass != tcColumn && node->TokenClass != tcConstant) {
    ErrorExpectedKind(node, nkColumn | nkConstant);
  }
}

// ---- Checks

void TExpressionVerifier::CheckType(const TExpToken* node, TTypeSet types, TSubTypeSet subTypes,
                                    bool nullAllowed) const {
  // An untyped NULL is settled here, before the sets. With nullAllowed false it falls through and
  // fails, as no set contains fdNone. A NULL that has a type is checked by that type like a value.
  if (node->DataType == fdNone && nullAllowed) return;
  if (InSet(types, node->DataType) && InSubSet(subTypes, node->SubType)) return;
  std::vector<std::string_view> names;
  // The names in the message are drawn from the same sets that the operand failed against, so a
  // change to a set shows up in the message by itself.
  auto add = [&](TFieldDataType type, TFieldSubType subType, std::string_view name) {
    if (InSet(types, type) && InSubSet(subTypes, subType)) names.push_back(name);
  };
  auto addType = [&](TFieldDataType type, std::string_view name) {
    if (InSet(types, type)) names.push_back(name);
  };
  add(fdString, fsFixedChar, "FixedChar");
  add(fdString, fsGuid, "GUID");
  add(fdString, fsNone, "String");
  addType(fdBytes, "Bytes");
  addType(fdVarBytes, "VarBytes");
  addType(fdBoolean, "Boolean");
  addType(fdSmallInt, "SmallInt");
  addType(fdWord, "Word");
  add(fdInteger, fsAutoInc, "AutoInc");
  add(fdInteger, fsNone, "Integer");
  addType(fdLargeInt, "LargeInt");
  add(fdFloat, fsMoney, "Currency");
  add(fdFloat, fsNone, "Float");
  addType(fdBCD, "BCD");
  addType(fdDate, "Date");
  addType(fdTime, "Time");
  addType(fdTimeStamp, "Timestamp");
  add(fdBlob, fsMemo, "Memo");
  add(fdBlob, fsGraphic, "Graphic");
  add(fdBlob, fsNone, "BLOB");
  std::string list = "NULL";
  for (size_t i = 0; i < names.size(); ++i) {
    // For the date and time kinds the list reads "NULL, Date, Time, or Timestamp"; a single name
    // follows NULL after a plain comma.
    list += i + 1 == names.size() && names.size() >= 2 ? ", or " : ", ";
    list += names[i];
  }
  ErrorExpected(node, list + " expression");
}

void TExpressionVerifier::CheckStringOperand(const TExpToken* node, bool nullAllowed) const {
  // Strings and memos are checked apart because one joint pair of sets would accept a blob of
  // subtype fsNone: its type is allowed for memos and its subtype for strings.
  if (node->DataType == fdString) {
    CheckType(node, TypeBit(fdString), kStringSubTypes, nullAllowed);
  } else {
    CheckType(node, TypeBit(fdBlob), SubTypeBit(fsMemo), nullAllowed);
  }
}

void TExpressionVerifier::CheckBlobOperand(const TExpToken* node, bool nullAllowed) const {
  CheckType(node, TypeBit(fdBlob), SubTypes({fsNone, fsMemo, fsGraphic}), nullAllowed);
}

void TExpressionVerifier::CheckOrderableOperand(const TExpToken* node, bool nullAllowed) const {
  CheckType(node, TypeBit(fdString) | kNumbers | kDateTimes,
            SubTypes({fsNone, fsMoney, fsAutoInc, fsFixedChar, fsGuid}), nullAllowed);
}

void TExpressionVerifier::CheckConditionOperand(const TExpToken* node, bool nullAllowed) const {
  // Integers pass beside booleans because the conditions of IF and CASE hang below a function
  // node, where WrapBoolean does not turn them into comparisons.
  CheckType(node, TypeBit(fdBoolean) | kIntegerKinds, kIntegerSubTypes, nullAllowed);
}

void TExpressionVerifier::CheckNumericOperand(const TExpToken* node, bool nullAllowed) const {
  CheckType(node, kNumbers, kNumberSubTypes, nullAllowed);
}

void TExpressionVerifier::CheckAverageOperand(const TExpToken* node, bool nullAllowed) const {
  // Unlike CheckNumericOperand, dates and times are accepted, so AVG takes them where SUM does
  // not.
  CheckType(node, kNumbers | kDateTimes, kNumberSubTypes, nullAllowed);
}

void TExpressionVerifier::CheckIntegerOperand(const TExpToken* node, bool nullAllowed) const {
  CheckType(node, kIntegerKinds, kIntegerSubTypes, nullAllowed);
}

void TExpressionVerifier::CheckDateTimeOperand(const TExpToken* node, bool nullAllowed) const {
  CheckType(node, kDateTimes, kNone, nullAllowed);
}

void TExpressionVerifier::CheckComparable(const TExpToken* left, const TExpToken* right,
                                          bool nullAllowed) const {
  // The left side may be an untyped NULL whatever nullAllowed says; that flag governs the right
  // side only. With no type on the left there is nothing to hold the right side against, hence the
  // return that follows.
  CheckType(left, kAllTypes, kAllButWide, true);
  if (left->DataType == fdNone) return;
  TTypePair pair = EqualityPartner(left, right);
  // Alternatives only have to share a type, they need not be comparable with =. So a blob that is
  // no memo, for which EqualityPartner returns the empty pair, may stand beside another blob here.
  // A memo followed by anything but a string is narrowed to a memo.
  if (left->DataType == fdBlob && !IsMemo(left)) {
    pair = {TypeBit(fdBlob), SubTypes({fsNone, fsMemo, fsGraphic})};
  } else if (IsMemo(left) && right->DataType != fdString) {
    pair = {TypeBit(fdBlob), SubTypeBit(fsMemo)};
  }
  CheckType(right, pair.Types, pair.SubTypes, nullAllowed);
}

void TExpressionVerifier::CheckBinaryOperands(TExpTokenCode code, const TExpToken* left,
                                              const TExpToken* right, bool nullAllowed) const {
  const uint8_t type = left->DataType;
  TTypePair pair{0, 0};
  bool listed = true;
  switch (code) {
    case ecEqual:
    case ecNotEqual:
      CheckType(left, kAllTypes, kEqualitySubTypes, nullAllowed);
      pair = EqualityPartner(left, right);
      break;
    case ecGreater:
    case ecLess:
    case ecGreaterOrEqual:
    case ecLessOrEqual:
      // Booleans and graphics can be tested for equality but have no order, so both are taken out
      // of the sets for <, > and their kin.
      CheckType(left, kAllTypes & ~TypeBit(fdBoolean), kEqualitySubTypes & ~SubTypeBit(fsGraphic),
                nullAllowed);
      if (type == fdBytes || type == fdVarBytes) {
        listed = false;
      } else if (IsNumberKind(type)) {
        // EqualityPartner would let a boolean stand to the right of an integer, which makes sense
        // for = but not for an ordering, so numbers get their own pair.
        pair = {kNumbers, kNumberSubTypes};
      } else {
        pair = EqualityPartner(left, right);
      }
      break;
    case ecAnd:
    case ecOr:
      // Integers are not accepted directly. An integer column below AND passes because WrapBoolean
      // has already turned it into a comparison, so with wrapBooleans off the same column fails
      // here.
      CheckType(left, TypeBit(fdBoolean), kNone, nullAllowed);
      pair = {TypeBit(fdBoolean), kNone};
      break;
    case ecAdd:
      CheckType(left, TypeBit(fdString) | TypeBit(fdBlob) | kNumbers | kDateTimes,
                SubTypes({fsNone, fsMoney, fsMemo, fsAutoInc, fsFixedChar, fsGuid}), nullAllowed);
      if (type == fdString || type == fdBlob) {
        pair = EqualityPartner(left, right);
      } else if (InSet(kDateTimes, type)) {
        pair = {kIntegerKinds, kIntegerSubTypes};
      } else if (IsIntegerKind(type)) {
        // Lets a date stand on either side of an integer: 1 + date passes here, and
        // BinaryResultType finds fdDate for it in its swapped lookup. A float on the left gets
        // numbers only.
        pair = {kNumbers | kDateTimes, kNumberSubTypes};
      } else {
        pair = {kNumbers, kNumberSubTypes};
      }
      break;
    case ecSubtract:
      CheckType(left, kNumbers | kDateTimes, kNumberSubTypes, nullAllowed);
      if (type == fdDate) {
        pair = {TypeBit(fdDate) | kIntegerKinds, kIntegerSubTypes};
      } else if (type == fdTime) {
        pair = {TypeBit(fdTime) | kIntegerKinds, kIntegerSubTypes};
      } else if (type == fdTimeStamp) {
        // A timestamp can lose a date, a time or another timestamp, while a date takes only dates
        // and integers and a time only times and integers.
        pair = {kDateTimes | kIntegerKinds, kIntegerSubTypes};
      } else {
        pair = {kNumbers, kNumberSubTypes};
      }
      break;
    case ecMultiply:
    case ecDivide:
      CheckType(left, kNumbers, kNumberSubTypes, nullAllowed);
      pair = {kNumbers, kNumberSubTypes};
      break;
    case ecMod:
      CheckType(left, kIntegerKinds, kIntegerSubTypes, nullAllowed);
      pair = {kIntegerKinds, kIntegerSubTypes};
      break;
    default:
      listed = false;
      break;
  }
  // An untyped NULL on the left puts no condition on the right operand, which is then left
  // unchecked.
  if (listed && type != fdNone) CheckType(right, pair.Types, pair.SubTypes, nullAllowed);
}

void TExpressionVerifier::CoerceDateLiteral(const TExpToken* a, TExpToken* b) const {
  // Only `b` is converted and only when `a` is a date or time, so callers run the pair in both
  // directions. After a conversion `b` is no longer a string, and verifying the tree again leaves
  // it alone.
  if (!InSet(kDateTimes, a->DataType)) return;
  if (b->TokenClass != tcConstant || b->DataType != fdString) return;
  // The text stays within the buffer: it is cut at the last byte before converting.
  b->Value()[b->Capacity() - 1] = 0;
  if (!TextToNativeDateTime(b->Value(), b->Capacity(), a->DataType)) {
    // `b` is still a string at this point, which is not among the date types, so this check is
    // certain to fail and serves to raise the error with the list of expected types.
    CheckType(b, kDateTimes, kNone, false);
  }
  // The conversion wrote the native value over the text in the buffer; type, size and scale must
  // follow, or later readers would take those bytes for text.
  b->DataType = a->DataType;
  b->SetSize(a->Size());
  b->Scale = a->Scale;
}

// ---- The walk

TExpToken* TExpressionVerifier::Argument(const TExpToken* node, size_t index) const {
  // Required arguments are fetched through here so that a list that is too short, or has a hole in
  // it, ends in an error and not in a null pointer. Arguments that may be missing are read with
  // GetArg.
  TExpToken* argument = index < node->Args.size() ? node->Args[index] : nullptr;
  if (argument == nullptr) ErrorExpected(node, "expression");
  return argument;
}

void TExpressionVerifier::SetStringSize(TExpToken* node, int64_t size) const {
  // The size comes in as 64 bits so that adding two 32-bit sizes cannot overflow before it is
  // compared with the limit. The lower bound of 1 keeps room for the terminator: two operands of
  // size 0 give 0 + 0 - 1 = -1, which is stored as 1.
  if (size > kMaxComputedSize) {
    ErrorAtToken(node, "Expression result larger than " + std::to_string(kMaxComputedSize) + " bytes");
  }
  node->SetSize(static_cast<int32_t>(std::max<int64_t>(size, 1)));
}

void TExpressionVerifier::Verify(TExpToken* root, bool wrapBooleans, bool nullAllowed) {
  // Both options are members that the whole walk reads, so one verifier handles one tree at a
  // time; a nested Verify on the same object would change them for the rest of the outer walk.
  wrapBooleans_ = wrapBooleans;
  nullAllowed_ = nullAllowed;
  if (root != nullptr) VerifyNode(root, nullptr, 1);
}

void TExpressionVerifier::VerifyNode(TExpToken* node, TExpToken* parent, int depth) {
  // Set before the children are visited and before the node is typed, because WrapBoolean reads
  // the parent to decide whether a truth value is expected here.
  node->Parent = parent;
  // Parsed trees are one level shallower; trees read from the wire may use the whole depth.
  if (depth > kMaxExpressionDepth + 1) {
    ErrorAtPosition(node->Line, node->Column, "Expression nested too deeply");
  }
  switch (node->TokenClass) {
    case tcUnaryOperator:
      VerifyUnary(node, depth);
      break;
    case tcBinaryOperator:
      VerifyBinary(node, depth);
      break;
    case tcExtendedOperator:
      VerifyExtended(node, depth);
      break;
    case tcColumn:
      // The column "*" stands for no single column and is not resolved. For the others the
      // resolver runs before WrapBoolean, so that the wrap is decided on the type the node has
      // after resolving.
      if (node->ColumnName != "*" && ColumnResolver != nullptr && !ColumnResolver(ResolverObject, node)) {
        ErrorExpectedKind(node, nkColumn);
      }
      WrapBoolean(node);
      break;
    case tcConstant:
      WrapBoolean(node);
      break;
    case tcFunction:
      VerifyFunction(node, depth);
      break;
    default:
      break;  // partial compares, reserved and unclassified nodes are left alone
  }
}

void TExpressionVerifier::VerifyUnary(TExpToken* node, int depth) {
  if (node->Left == nullptr) ErrorExpected(node, "expression");
  VerifyNode(node->Left, node, depth + 1);
  const TExpToken* operand = node->Left;
  if (node->Code == ecNot) {
    CheckType(operand, TypeBit(fdBoolean), kNone, nullAllowed_);
    node->DataType = fdBoolean;
    node->SubType = fsNone;
  } else {
    // Minus and plus keep the type of their operand; there is no widening as in SUM.
    CheckNumericOperand(operand, nullAllowed_);
    node->DataType = operand->DataType;
    node->SubType = operand->SubType;
  }
  node->SetSize(operand->Size());
  node->Scale = operand->Scale;
}

void TExpressionVerifier::VerifyBinary(TExpToken* node, int depth) {
  if (node->Left == nullptr || node->Right == nullptr) ErrorExpected(node, "expression");
  VerifyNode(node->Left, node, depth + 1);
  VerifyNode(node->Right, node, depth + 1);
  TExpToken* left = node->Left;
  TExpToken* right = node->Right;
  // Must come before the check and the result type: a string literal beside a date would be
  // refused as a string, while the converted one passes as a date.
  CoerceDateLiteral(left, right);
  CoerceDateLiteral(right, left);
  CheckBinaryOperands(node->Code, left, right, nullAllowed_);
  const TFieldDataType type = BinaryResultType(node->Code, left->DataType, right->DataType);
  node->DataType = type;
  node->SubType = BinaryResultSubType(node->Code, left, right, type);
  node->Scale = 0;
  if (node->Code == ecAdd && IsStringOrBlob(left) && IsStringOrBlob(right)) {
    // Both sizes count a terminator and the result needs only one: "ab" with size 3 and "cde" with
    // size 4 give 3 + 4 - 1 = 6 for "abcde".
    SetStringSize(node, int64_t{left->Size()} + right->Size() - 1);
  } else if (type == fdString) {
    node->SetSize(std::max(left->Size(), right->Size()));
  } else {
    node->SetSize(NaturalSize(type));
    // The larger number of decimals is kept for every arithmetic operator alike: scales 2 and 4
    // give 4.
    if (type == fdBCD) node->Scale = std::max(left->Scale, right->Scale);
  }
}

void TExpressionVerifier::VerifyExtended(TExpToken* node, int depth) {
  TExpToken* value = Argument(node, 0);
  VerifyNode(value, node, depth + 1);
  switch (node->Code) {
    case ecLike:
    case ecNotLike: {
      TExpToken* pattern = Argument(node, 1);
      VerifyNode(pattern, node, depth + 1);
      // ESCAPE is optional, so it is read with GetArg and checked only when present.
      TExpToken* escape = node->GetArg(2);
      if (escape != nullptr) VerifyNode(escape, node, depth + 1);
      CheckStringOperand(value, nullAllowed_);
      CheckStringOperand(pattern, nullAllowed_);
      if (escape != nullptr) CheckStringOperand(escape, nullAllowed_);
      break;
    }
    default:
      // Makes sure there is at least one item; without it the loop would accept an operator that
      // has only its value.
      Argument(node, 1);
      for (size_t i = 1; i < node->Args.size(); ++i) {
        TExpToken* item = Argument(node, i);
        VerifyNode(item, node, depth + 1);
        CoerceDateLiteral(value, item);
        CoerceDateLiteral(item, value);
        // IN, BETWEEN and their NOT forms are checked as if the item stood to the right of an =.
        // BETWEEN thus follows the type rules of equality and not those of the ordering operators.
        CheckBinaryOperands(ecEqual, value, item, nullAllowed_);
      }
      break;
  }
  SetType(node, fdBoolean, 2);
}

void TExpressionVerifier::WrapBoolean(TExpToken* node) {
  // Example: NOT active becomes NOT (active = TRUE). The parent test relies on VerifyNode having
  // set Parent on this node, and the type test below relies on DataType being final, which is why
  // callers do the wrap last.
  if (!wrapBooleans_ || !IsWrappable(node) || !IsWrapParent(node->Parent)) return;
  if (node->DataType != fdBoolean && !IsIntegerKind(node->DataType)) return;
  // The node itself becomes the comparison and its old content goes to a new node. Pointers to it
  // that the parent or a caller such as VerifyExtended already holds stay valid that way.
  auto* moved = new TExpToken;
  auto* truth = new TExpToken;
  // The node keeps its place in the tree; what it was moves one level down.
  moved->Assign(*node);
  moved->Line = node->Line;
  moved->Column = node->Column;
  moved->ValueSource = node->ValueSource;
  moved->CustomFunction = node->CustomFunction;
  moved->Parent = node;
  if (moved->Left != nullptr) moved->Left->Parent = moved;
  if (moved->Right != nullptr) moved->Right->Parent = moved;
  for (TExpToken* arg : moved->Args) {
    if (arg != nullptr) arg->Parent = moved;
  }
  truth->Text = "TRUE";
  truth->TokenClass = tcConstant;
  truth->DataType = fdBoolean;
  truth->SetSize(2);
  truth->Value()[0] = 1;
  truth->Line = node->Line;
  truth->Column = node->Column;
  truth->SubQuery = node->SubQuery;
  truth->Parent = node;

  // From here on the node's old fields are overwritten, so they must have been copied to `moved`
  // by now.
  node->Text = "=";
  node->TokenClass = tcBinaryOperator;
  node->Code = ecEqual;
  node->ColumnName.clear();
  node->TableQualifier.clear();
  node->FieldNo = 0;
  node->SourceTable = nullptr;
  node->ValueSource = nullptr;
  node->CustomFunction = nullptr;
  node->IsNull = false;
  node->PartialLength = 0;
  // The arguments now hang below `moved`, so the list is emptied without freeing anything.
  node->Args.clear();
  node->Left = moved;
  node->Right = truth;
  SetType(node, fdBoolean, 2);
  // What the buffer held was the value of the moved node; from now on it is the place of the
  // comparison's own result.
  std::memset(node->Value(), 0, 2);
}

void TExpressionVerifier::CheckNonNullAlternatives(std::string_view name, size_t first, TExpToken* node) {
  TExpToken* start = Argument(node, first);
  // If all the alternatives were NULL, none could give the result a type, so at least one must not
  // be.
  bool allNull = true;
  for (size_t i = first; i < node->Args.size(); ++i) allNull = allNull && Argument(node, i)->IsNull;
  if (allNull) {
    ErrorAtToken(start, "At least one of the " + std::string(name) + " expression " +
                            "arguments must be a non-NULL value");
  }
  // Neighbours are compared in pairs along the list. Each pair is coerced in both directions
  // first, so that a date literal beside a date is native when CheckComparable sees it.
  for (size_t i = first; i + 1 < node->Args.size(); ++i) {
    TExpToken* a = node->Args[i];
    TExpToken* b = node->Args[i + 1];
    CoerceDateLiteral(a, b);
    CoerceDateLiteral(b, a);
    CheckComparable(a, b, true);
  }
  // The result takes its type from the alternative with the greatest size or scale. Only a
  // strictly greater one replaces the model: strings of sizes 11, 31 and 31 give the second, whose
  // size is enough for all three.
  const TExpToken* model = start;
  for (size_t i = first; i < node->Args.size(); ++i) {
    const TExpToken* a = node->Args[i];
    if (a->Size() > model->Size() || a->Scale > model->Scale) model = a;
  }
  TakeType(node, model);
  // Comes after TakeType because the wrap depends on the type just taken. The node may be an =
  // afterwards, no longer the function.
  WrapBoolean(node);
}

void TExpressionVerifier::ReadExtractLiteral(TExpToken* argument) const {
  // Anything but a string literal with a value is left for CheckDateTimeOperand, which the caller
  // runs next.
  if (argument->TokenClass != tcConstant || argument->DataType != fdString || argument->IsNull) {
    return;
  }
  const std::string text = ConstantText(argument);
  // No other operand tells which kind the text is, so the three are tried in turn and the first
  // that converts gives the type.
  for (TFieldDataType type : {fdDate, fdTime, fdTimeStamp}) {
    // Each try gets a fresh copy because the conversion works in place and must not start from
    // what a failed one left behind. The 8 bytes at least leave room for the native value when the
    // text is shorter.
    std::vector<uint8_t> buffer(std::max<size_t>(text.size() + 1, 8), 0);
    std::memcpy(buffer.data(), text.data(), text.size());
    if (TextToNativeDateTime(buffer.data(), static_cast<int32_t>(buffer.size()), type)) {
      // Type and size are set before the copy, so that the buffer matches the value it receives.
      SetType(argument, type, NaturalSize(type));
      std::memcpy(argument->Value(), buffer.data(), static_cast<size_t>(NaturalSize(type)));
      return;
    }
  }
  // Reached when no kind fitted. The argument is still a string, so this raises the error.
  CheckType(argument, kDateTimes, kNone, false);
}

void TExpressionVerifier::VerifyFunction(TExpToken* node, int depth) {
  const TExpTokenCode code = node->Code;
  // NULLIF's scratch node is made here again at every verification.
  if (code == ecNullIf && node->Args.size() > 2) {
    for (size_t i = 2; i < node->Args.size(); ++i) FreeExpression(node->Args[i]);
    node->Args.resize(2);
  }
  if (code == ecCast) {
    // VerifyCast reads Args[0] directly, so its presence is made sure of here. Length and scale
    // are optional and may be null.
    VerifyNode(Argument(node, 0), node, depth + 1);
    for (size_t i = 1; i < node->Args.size(); ++i) {
      if (node->Args[i] != nullptr) VerifyNode(node->Args[i], node, depth + 1);
    }
    VerifyCast(node);
    return;
  }
  for (TExpToken* arg : node->Args) {
    // Holes are passed over here; where a function needs the argument, `arg` raises the error
    // later.
    if (arg != nullptr) VerifyNode(arg, node, depth + 1);
  }
  const bool nulls = nullAllowed_;
  auto arg = [&](size_t i) { return Argument(node, i); };
  auto optional = [&](size_t i) { return node->GetArg(static_cast<int>(i)); };
  auto asStringArgument = [&](const TExpToken* from) {
    if (from->DataType == fdBlob) {
      node->DataType = fdBlob;
      node->SubType = fsMemo;
    } else if (from->DataType != fdNone) {
      // An untyped NULL has no type to give, so the node keeps the one it came with and only its
      // size follows the argument.
      node->DataType = from->DataType;
      node->SubType = from->SubType;
    }
    node->SetSize(from->Size());
    node->Scale = 0;
  };

  switch (code) {
    case ecSum:
    case ecRunSum:
    case ecAvg: {
      const TExpToken* value = arg(0);
      if (code == ecAvg) {
        CheckAverageOperand(value, nulls);
      } else {
        CheckNumericOperand(value, nulls);
      }
      // Totals are widened one step so that adding up rows has room: two SmallInt values of 30000
      // make 60000, beyond 32767 but well within an Integer. LargeInt, Float and BCD keep their
      // type, and an untyped NULL gives a float.
      if (value->DataType == fdSmallInt || value->DataType == fdWord) {
        SetType(node, fdInteger, 4);
      } else if (value->DataType == fdInteger) {
        SetType(node, fdLargeInt, 8);
      } else if (value->DataType == fdNone) {
        SetType(node, fdFloat, 8);
      } else {
        TakeType(node, value);
      }
      break;
    }
    case ecCount:
      SetType(node, fdInteger, 4);
      break;
    case ecMin:
    case ecMax: {
      const TExpToken* value = arg(0);
      CheckOrderableOperand(value, nulls);
      if (value->DataType == fdNone) {
        SetType(node, fdFloat, 8);
      } else {
        TakeType(node, value);
        // The smallest or largest of generated numbers is an ordinary integer, not a generated
        // one.
        if (node->SubType == fsAutoInc) node->SubType = fsNone;
      }
      break;
    }
    case ecStdDev:
      CheckNumericOperand(arg(0), nulls);
      SetType(node, fdFloat, 8);
      break;
    case ecList:
      CheckStringOperand(arg(0), nulls);
      if (optional(1) != nullptr) CheckStringOperand(optional(1), nulls);
      node->DataType = fdBlob;
      node->SubType = fsMemo;
      break;
    case ecUpper:
    case ecLower:
      CheckStringOperand(arg(0), nulls);
      asStringArgument(arg(0));
      break;
    case ecSubstring:
      CheckStringOperand(arg(0), nulls);
      CheckIntegerOperand(arg(1), nulls);
      if (optional(2) != nullptr) CheckIntegerOperand(optional(2), nulls);
      // A part cannot be longer than the text it is cut from, so the size of the whole is enough;
      // LEFT and RIGHT do the same.
      TakeType(node, arg(0));
      break;
    case ecReplace:
      for (size_t i = 0; i < 3; ++i) CheckStringOperand(arg(i), nulls);
      asStringArgument(arg(2));
      break;
    case ecPosition:
    case ecOccurs:
      CheckStringOperand(arg(0), nulls);
      CheckStringOperand(arg(1), nulls);
      SetType(node, fdInteger, 4);
      break;
    case ecTrimLeading:
    case ecTrimTrailing:
    case ecTrimBoth:
      CheckStringOperand(arg(0), nulls);
      CheckStringOperand(arg(1), nulls);
      // The text to trim is the second argument; the first holds the characters to remove and has
      // no influence on the result's type or size.
      TakeType(node, arg(1));
      break;
    case ecLength:
      CheckStringOperand(arg(0), nulls);
      SetType(node, fdInteger, 4);
      break;
    case ecLeft:
    case ecRight:
      CheckStringOperand(arg(0), nulls);
      CheckIntegerOperand(arg(1), nulls);
      TakeType(node, arg(0));
      break;
    case ecRepeat: {
      const TExpToken* text = arg(0);
      const TExpToken* count = arg(1);
      CheckStringOperand(text, nulls);
      CheckIntegerOperand(count, nulls);
      TakeType(node, text);
      // Only a constant count is known at this point. With any other count the node keeps the size
      // of a single copy.
      if (count->TokenClass == tcConstant) {
        // In 64 bits: a count near the integer limit must not wrap into a small size.
        const int64_t times = std::max<int64_t>(IntegerValue(count), 0);
        const int64_t each = std::max<int64_t>(text->Size() - 1, 0);
        // Dividing the limit, where the product could itself overflow, keeps the test exact; a
        // count of 0 is excluded because it would be the divisor.
        if (times != 0 && each > kMaxComputedSize / times) {
          ErrorAtToken(count, "Expression result larger than " + std::to_string(kMaxComputedSize) + " bytes");
        }
        // Example: a text of 3 characters has size 4, so `each` is 3, and 5 copies need 3 * 5 + 1
        // = 16. A negative count was raised to 0 and gives size 1, the empty text.
        SetStringSize(node, each * times + 1);
      }
      break;
    }
    case ecConcat: {
      const TExpToken* a = arg(0);
      const TExpToken* b = arg(1);
      CheckStringOperand(a, nulls);
      CheckStringOperand(b, nulls);
      // CONCAT follows the rules of the + operator, so two strings give a string and a memo on
      // either side gives a memo.
      const TFieldDataType type = BinaryResultType(ecAdd, a->DataType, b->DataType);
      if (type != fdNone) node->DataType = type;
      node->SubType = BinaryResultSubType(ecAdd, a, b, type);
      node->Scale = 0;
      SetStringSize(node, int64_t{a->Size()} + b->Size() - 1);
      break;
    }
    case ecExtractYear:
    case ecExtractMonth:
    case ecExtractWeek:
    case ecExtractDay:
    case ecExtractDayOfWeek:
    case ecExtractDayOfYear:
    case ecExtractHour:
    case ecExtractMinute:
    case ecExtractSecond:
    case ecExtractMSecond:
      // Reading the literal first turns a text argument into a date or time; the check that
      // follows would refuse it as a string.
      ReadExtractLiteral(arg(0));
      CheckDateTimeOperand(arg(0), nulls);
      SetType(node, fdInteger, 4);
      break;
    case ecYearsFromMSecs:
    case ecDaysFromMSecs:
    case ecHoursFromMSecs:
    case ecMinsFromMSecs:
    case ecSecsFromMSecs:
    case ecMSecsFromMSecs:
    case ecSign:
      CheckNumericOperand(arg(0), nulls);
      SetType(node, fdInteger, 4);
      break;
    case ecIf:
      CheckConditionOperand(arg(0), nulls);
      // The alternatives start at 1: the condition has been checked by itself and need not share
      // their type.
      CheckNonNullAlternatives("IF", 1, node);
      break;
    case ecCoalesce:
      CheckNonNullAlternatives("COALESCE", 0, node);
      break;
    case ecIfNull:
      // The tested argument 0 is likewise kept out of the alternatives, whereas COALESCE has no
      // separate test and compares its whole list.
      CheckNonNullAlternatives("IFNULL", 1, node);
      break;
    case ecNullIf: {
      CheckNonNullAlternatives("NULLIF", 0, node);
      auto* scratch = new TExpToken;
      scratch->DataType = fdBoolean;
      scratch->SetSize(2);
      scratch->Parent = node;
      node->Args.push_back(scratch);
      break;
    }
    case ecAbs:
      CheckNumericOperand(arg(0), nulls);
      TakeType(node, arg(0));
      break;
    case ecRound:
    case ecTruncate:
      CheckNumericOperand(arg(0), nulls);
      if (optional(1) != nullptr) CheckIntegerOperand(optional(1), nulls);
      TakeType(node, arg(0));
      break;
    case ecMod:
      // The function form of MOD uses the checks and result type of the operator, so both accept
      // the same integers.
      CheckBinaryOperands(ecMod, arg(0), arg(1), nulls);
      node->DataType = BinaryResultType(ecMod, arg(0)->DataType, arg(1)->DataType);
      node->SubType = fsNone;
      node->SetSize(NaturalSize(node->DataType));
      node->Scale = 0;
      break;
    case ecAcos:
    case ecAsin:
    case ecAtan:
    case ecCos:
    case ecCot:
    case ecDegrees:
    case ecExp:
    case ecLog:
    case ecLog10:
    case ecRadians:
    case ecSin:
    case ecSqrt:
    case ecTan:
      CheckNumericOperand(arg(0), nulls);
      SetType(node, fdFloat, 8);
      break;
    case ecAtan2:
    case ecPower:
      CheckNumericOperand(arg(0), nulls);
      CheckNumericOperand(arg(1), nulls);
      SetType(node, fdFloat, 8);
      break;
    case ecCeiling:
    case ecFloor:
      CheckNumericOperand(arg(0), nulls);
      SetType(node, fdLargeInt, 8);
      break;
    case ecPi:
      SetType(node, fdFloat, 8);
      break;
    case ecRand:
      if (optional(0) != nullptr) CheckIntegerOperand(optional(0), nulls);
      SetType(node, fdFloat, 8);
      break;
    case ecTextSearch:
    case ecTextOccurs:
      CheckStringOperand(arg(0), nulls);
      CheckStringOperand(arg(1), nulls);
      RequireColumn(arg(1));
      if (code == ecTextSearch) {
        SetType(node, fdBoolean, 2);
        // Runs after SetType, which gives the function the boolean type that the wrap looks for.
        WrapBoolean(node);
      } else {
        SetType(node, fdInteger, 4);
      }
      break;
    case ecLastAutoInc:
    case ecIdentCurrent: {
      TExpToken* table = arg(0);
      CheckStringOperand(table, nulls);
      // The table's name is read from the value buffer below, which holds it only for a constant.
      RequireConstant(table);
      SetType(node, fdInteger, 4);
      // A table made by an earlier verification is kept, so checking the tree again does not
      // create a second one. Without a host or a resolver object the node stays without a table.
      if (node->SourceTable == nullptr && SqlHost != nullptr && ResolverObject != nullptr) {
        node->SourceTable = SqlHost->CreateSourceTable(ResolverObject, ConstantText(table));
      }
      break;
    }
    case ecCustomFunction:
      // A definition declares only how many parameters a function takes, which the parser has
      // enforced; with no declared parameter types the arguments are checked against nothing.
      WrapBoolean(node);
      break;
    case ecCase: {
      // The loop above has already verified the THEN list, which got its common type from
      // CheckNonNullAlternatives; CASE simply takes that over.
      const TExpToken* thens = arg(1);
      // Called only for its error when the WHEN list is missing.
      arg(0);
      TakeType(node, thens);
      break;
    }
    case ecCaseWhenList:
      for (size_t i = 0; i < node->Args.size(); ++i) CheckConditionOperand(arg(i), nulls);
      break;
    case ecCaseThenList:
      CheckNonNullAlternatives("CASE..THEN", 0, node);
      break;
    default:
      break;  // CURRENT_DATE and the like keep the type the parser gave them
  }
}

void TExpressionVerifier::VerifyCast(TExpToken* node) {
  const TExpToken* value = node->Args[0];
  // A NULL literal can be cast to any type, so neither the target nor the value is checked; the
  // target is still sized below.
  if (!IsNullLiteral(value)) {
    CheckType(node, kAllTypes, kAllButWide, nullAllowed_);
    // The full subtype mask marks that no rule applies. String, blob and byte targets keep it and
    // so accept a value of any type, while the cases below replace it.
    TTypePair pair{kAllTypes, ~TSubTypeSet{0}};
    switch (node->DataType) {
      case fdDate:
        pair = {Types({fdString, fdDate, fdBytes, fdTimeStamp, fdVarBytes}), SubTypes({fsNone, fsFixedChar})};
        break;
      case fdTime:
        pair = {Types({fdString, fdBytes, fdTime, fdTimeStamp, fdVarBytes}), SubTypes({fsNone, fsFixedChar})};
        break;
      case fdTimeStamp:
        pair = {Types({fdString, fdDate, fdBytes, fdTime, fdTimeStamp, fdVarBytes}),
                SubTypes({fsNone, fsFixedChar})};
        break;
      case fdBoolean:
      case fdSmallInt:
      case fdInteger:
      case fdFloat:
      case fdBCD:
      case fdWord:
      case fdLargeInt:
        pair = {Types({fdString, fdBoolean, fdBytes, fdVarBytes}) | kNumbers,
                SubTypes({fsNone, fsMoney, fsAutoInc, fsFixedChar})};
        break;
      default:
        break;
    }
    if (pair.SubTypes != ~TSubTypeSet{0}) CheckType(value, pair.Types, pair.SubTypes, nullAllowed_);
  }
  // Sizing follows the checks, and the wrap comes last: a cast to a boolean or integer may become
  // a comparison and would then no longer be a cast to size.
  SizeCastTarget(node, value);
  WrapBoolean(node);
}

void TExpressionVerifier::SizeCastTarget(TExpToken* cast, const TExpToken* value) {
  // A value without a size of its own (an untyped NULL) gives the default length, so that a
  // string target always has room for its terminator.
  const int32_t valueSize = value != nullptr && value->Size() > 0 ? value->Size() : 10;
  const TExpToken* length = cast->GetArg(1);
  const char* lengthMessage = "Length argument must be greater than 0 and less than or equal to 512";
  cast->Scale = 0;
  switch (cast->DataType) {
    case fdString: {
      if (cast->SubType == fsGuid) {
        cast->SetSize(39);
        break;
      }
      if (length == nullptr) {
        cast->SetSize(valueSize);
        break;
      }
      CheckIntegerOperand(length, false);
      const int64_t n = IntegerValue(length);
      const int64_t bytes = cast->SubType == fsWideChar ? 2 * n : n;
      if (bytes < 1 || bytes > 512) ErrorAtToken(cast, lengthMessage);
      // One more than the length for the terminator: a length of 20 gives size 21.
      cast->SetSize(static_cast<int32_t>(n + 1));
      break;
    }
    case fdBytes:
    case fdVarBytes: {
      int64_t n = valueSize;
      if (length != nullptr) {
        CheckIntegerOperand(length, false);
        n = IntegerValue(length);
      }
      // The range also holds for a size taken over from the value when no length is given. Bytes
      // have no terminator, so a length of 16 gives size 16.
      if (n < 1 || n > 512) ErrorAtToken(cast, lengthMessage);
      cast->SetSize(static_cast<int32_t>(n));
      break;
    }
    case fdBCD: {
      cast->SetSize(34);
      const TExpToken* scale = cast->GetArg(2);
      // The scale counts only when a length is given too; otherwise the 0 set at the top stands. A
      // NULL scale, where allowed, also reads as 0, and the range of 0 to 4 makes the narrowing to
      // 8 bits lossless.
      if (length != nullptr && scale != nullptr) {
        CheckIntegerOperand(scale, nullAllowed_);
        const int64_t places = IntegerValue(scale);
        if (places < 0 || places > 4) {
          ErrorAtToken(scale,
                       "Scale argument must be an integer less than or equal to 4 but greater "
                       "than or equal to 0");
        }
        cast->Scale = static_cast<uint8_t>(places);
      }
      break;
    }
    case fdBlob:
      if (value != nullptr) cast->SetSize(value->Size());
      break;
    default:
      cast->SetSize(NaturalSize(cast->DataType));
      break;
  }
}

// Accepts nullptr, so callers can pass an operand that may be missing.
bool IsCaseFunction(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcFunction &&
         (node->Code == ecUpper || node->Code == ecLower);
}

bool IsCaseFunctionOfColumn(const TExpToken* node) {
  // The column must be the direct and only argument: UPPER(name) qualifies, UPPER(first + last)
  // does not. IsCaseFunction stands first because it covers the null test for the rest.
  return IsCaseFunction(node) && node->Args.size() == 1 && node->Args[0] != nullptr &&
         node->Args[0]->TokenClass == tcColumn;
}

// In a tree verified with wrapBooleans, a text search used as a condition has been moved to the
// left of an = TRUE, so this holds for that comparison's Left and not for the comparison itself.
bool IsTextSearchFunction(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcFunction && node->Code == ecTextSearch;
}

}  // namespace vaskor
