// Compiled comparisons: each leaf is one routine for its field's stored type and the type in which the
// operator compares the pair (64-bit integers, doubles, extended precision, milliseconds, booleans,
// text by bytes or by the locale's collation), chosen by the same rules the operators follow.
#include "engine/runtime/exprevalcompiled.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/runtime/convertinternal.h"
#include "engine/runtime/exproperators.h"
#include "engine/runtime/keys.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

namespace {

using convert_detail::Load;
using TLeaf = TCompiledCondition::TLeaf;
using TLeafTest = TCompiledCondition::TLeafTest;

bool IsComparison(uint8_t code) {
  return code >= ecEqual && code <= ecLessOrEqual;
}

// The two-valued NULL rules with one NULL operand and one present: only <> holds.
bool OneNullOutcome(uint8_t code) {
  return code == ecNotEqual;
}

// The sign of the pair in the tree's order.
template <typename D>
int Ordered(const TLeaf& leaf, D value, D constant) {
  return leaf.Swapped ? CompareSign(constant, value) : CompareSign(value, constant);
}

template <typename D>
D ConstantOf(const TLeaf& leaf) {
  if constexpr (std::is_same_v<D, int64_t>) {
    return leaf.Integer;
  } else if constexpr (std::is_same_v<D, double>) {
    return leaf.Float;
  } else {
    return leaf.Extended;
  }
}

// A field stored as T compared in D.
template <typename T, typename D>
bool NumberLeaf(TCompiledCondition&, const TLeaf& leaf, const uint8_t* record) {
  const uint8_t* slot = record + leaf.Offset;
  if (slot[0] == 0) return OneNullOutcome(leaf.Code);
  return ComparisonHolds(leaf.Code, Ordered<D>(leaf, static_cast<D>(Load<T>(slot + 1)), ConstantOf<D>(leaf)));
}

// Dates and timestamps with each other, in milliseconds of extended precision.
template <bool DateField>
bool MillisecondsLeaf(TCompiledCondition&, const TLeaf& leaf, const uint8_t* record) {
  const uint8_t* slot = record + leaf.Offset;
  if (slot[0] == 0) return OneNullOutcome(leaf.Code);
  long double value;
  if constexpr (DateField) {
    value = static_cast<long double>(int64_t{Load<int32_t>(slot + 1)}) * kMSecsPerDay;
  } else {
    value = Load<double>(slot + 1);
  }
  return ComparisonHolds(leaf.Code, Ordered<long double>(leaf, value, leaf.Extended));
}

// A boolean with a boolean or an integer: equal when both are zero or both are not.
template <typename T>
bool BooleanLeaf(TCompiledCondition&, const TLeaf& leaf, const uint8_t* record) {
  const uint8_t* slot = record + leaf.Offset;
  if (slot[0] == 0) return OneNullOutcome(leaf.Code);
  const bool value = Load<T>(slot + 1) != 0;
  return ComparisonHolds(leaf.Code, value == (leaf.Integer != 0) ? 0 : 1);
}

// A NULL constant: the outcome hangs on the field's presence byte alone.
bool NullLeaf(TCompiledCondition&, const TLeaf& leaf, const uint8_t* record) {
  const bool both = record[leaf.Offset] == 0;
  switch (leaf.Code) {
    case ecEqual:
    case ecGreaterOrEqual:
    case ecLessOrEqual:
      return both;
    case ecNotEqual:
      return !both;
    default:
      return false;
  }
}

// Text: NULL decides = and <> only; an ordering compares the stored bytes as they stand. Locale 0
// compares unsigned bytes with the terminator taking part, so a proper prefix sorts first.
template <bool Bytes>
bool TextLeaf(TCompiledCondition& owner, const TLeaf& leaf, const uint8_t* record) {
  const uint8_t* slot = record + leaf.Offset;
  const bool equality = leaf.Code == ecEqual || leaf.Code == ecNotEqual;
  if (equality && slot[0] == 0) return OneNullOutcome(leaf.Code);
  const uint8_t* data = slot + 1;
  const size_t length = strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(leaf.Size));
  int c;
  if constexpr (Bytes) {
    const size_t size = leaf.Text.size();
    const int bytes = std::memcmp(data, leaf.Text.data(), std::min(length, size));
    c = bytes != 0 ? (bytes < 0 ? -1 : 1) : CompareSign(length, size);
    if (leaf.Swapped) c = -c;
  } else {
    const char* text = owner.TerminatedField(data, length, static_cast<size_t>(leaf.Size));
    c = leaf.Swapped ? CompareLocaleStrings(owner.Locale(), leaf.Text.c_str(), text, 0, false)
                     : CompareLocaleStrings(owner.Locale(), text, leaf.Text.c_str(), 0, false);
  }
  return ComparisonHolds(leaf.Code, c);
}

bool IsNumber(TFieldDataType type) {
  return IsIntegerType(type) || type == fdFloat;
}

// A constant of an integer, float, date or time type in D.
template <typename D>
D ValueIn(const TExpToken& constant) {
  switch (constant.DataType) {
    case fdSmallInt:
    case fdBoolean:
      return static_cast<D>(ReadValue<int16_t>(constant));
    case fdInteger:
    case fdDate:
    case fdTime:
      return static_cast<D>(ReadValue<int32_t>(constant));
    case fdWord:
      return static_cast<D>(ReadValue<uint16_t>(constant));
    case fdLargeInt:
      return static_cast<D>(ReadValue<int64_t>(constant));
    default:
      return static_cast<D>(ReadValue<double>(constant));
  }
}

template <typename D>
TLeafTest NumberRoutine(TFieldDataType field) {
  switch (field) {
    case fdSmallInt:
      return &NumberLeaf<int16_t, D>;
    case fdInteger:
    case fdDate:
    case fdTime:
      return &NumberLeaf<int32_t, D>;
    case fdWord:
      return &NumberLeaf<uint16_t, D>;
    case fdLargeInt:
      return &NumberLeaf<int64_t, D>;
    default:
      return &NumberLeaf<double, D>;
  }
}

// The width the field must have for the routine's read.
int32_t StoredWidth(TFieldDataType type) {
  switch (type) {
    case fdSmallInt:
    case fdBoolean:
    case fdWord:
      return 2;
    case fdInteger:
    case fdDate:
    case fdTime:
      return 4;
    case fdLargeInt:
    case fdFloat:
    case fdTimeStamp:
      return 8;
    default:
      return 0;
  }
}

// The routine for a field of type `field` against a present constant of type `constant`, with the
// constant stored in the leaf; null for a pair the operators give no plain comparison.
TLeafTest PresentRoutine(TFieldDataType field, const TExpToken& constant, TLeaf& leaf, uint32_t locale) {
  const TFieldDataType other = constant.DataType;
  const bool equality = leaf.Code == ecEqual || leaf.Code == ecNotEqual;
  if (field == fdString) {
    if (other != fdString) return nullptr;
    leaf.Text = StoredText(constant);
    return locale == 0 ? &TextLeaf<true> : &TextLeaf<false>;
  }
  if (StoredWidth(field) != leaf.Size) return nullptr;
  if (field == fdBoolean || other == fdBoolean) {
    const bool pair = (field == fdBoolean && (other == fdBoolean || IsIntegerType(other))) ||
                      (IsIntegerType(field) && other == fdBoolean);
    if (!pair || !equality) return nullptr;
    leaf.Integer = ValueIn<int64_t>(constant) != 0 ? 1 : 0;
    switch (field) {
      case fdBoolean:
      case fdSmallInt:
        return &BooleanLeaf<int16_t>;
      case fdInteger:
        return &BooleanLeaf<int32_t>;
      case fdWord:
        return &BooleanLeaf<uint16_t>;
      default:
        return &BooleanLeaf<int64_t>;
    }
  }
  if ((field == fdDate || field == fdTime) && other == field) {
    leaf.Integer = ValueIn<int64_t>(constant);
    return &NumberLeaf<int32_t, int64_t>;
  }
  const bool dateKind = field == fdDate || field == fdTimeStamp;
  if (dateKind && (other == fdDate || other == fdTimeStamp)) {
    leaf.Extended = other == fdDate ? static_cast<long double>(ValueIn<int64_t>(constant)) * kMSecsPerDay
                                    : static_cast<long double>(ReadValue<double>(constant));
    return field == fdDate ? &MillisecondsLeaf<true> : &MillisecondsLeaf<false>;
  }
  if (!IsNumber(field) || !IsNumber(other)) return nullptr;
  const bool anyFloat = field == fdFloat || other == fdFloat;
  if (anyFloat && (field == fdLargeInt || other == fdLargeInt)) {
    leaf.Extended = ValueIn<long double>(constant);
    return NumberRoutine<long double>(field);
  }
  if (anyFloat) {
    leaf.Float = ValueIn<double>(constant);
    return NumberRoutine<double>(field);
  }
  leaf.Integer = ValueIn<int64_t>(constant);
  return NumberRoutine<int64_t>(field);
}

}  // namespace

bool TCompiledCondition::Compile(TExpToken& tree, void* locatorObject, TFieldLocator locator,
                                 const TEvalContext& context) {
  nodes_.clear();
  direct_ = 0;
  general_ = 0;
  context_ = context;
  locatorObject_ = locatorObject;
  locator_ = locator;
  Add(tree);
  // The verdict reads the low byte of the value that evaluation writes; a node without one fails.
  return direct_ > 0 && tree.Size() >= 1;
}

int32_t TCompiledCondition::Add(TExpToken& node) {
  const auto index = static_cast<int32_t>(nodes_.size());
  nodes_.emplace_back();
  const bool junction = node.TokenClass == tcBinaryOperator && (node.Code == ecAnd || node.Code == ecOr);
  if (junction && node.Left != nullptr && node.Right != nullptr) {
    const int32_t left = Add(*node.Left);
    const int32_t right = Add(*node.Right);
    nodes_[index].Kind = node.Code == ecAnd ? kAnd : kOr;
    nodes_[index].Left = left;
    nodes_[index].Right = right;
  } else if (node.TokenClass == tcUnaryOperator && node.Code == ecNot && node.Left != nullptr) {
    const int32_t operand = Add(*node.Left);
    nodes_[index].Kind = kNot;
    nodes_[index].Left = operand;
  } else if (TLeaf leaf; CompileLeaf(node, leaf)) {
    nodes_[index].Kind = kLeaf;
    nodes_[index].Leaf = std::move(leaf);
    ++direct_;
  } else {
    nodes_[index].General = &node;
    ++general_;
  }
  return index;
}

bool TCompiledCondition::CompileLeaf(const TExpToken& node, TLeaf& leaf) {
  if (node.TokenClass != tcBinaryOperator || !IsComparison(node.Code)) return false;
  if (node.Left == nullptr || node.Right == nullptr) return false;
  leaf.Code = node.Code;
  leaf.Swapped = node.Left->TokenClass == tcConstant && node.Right->TokenClass == tcColumn;
  const TExpToken& column = leaf.Swapped ? *node.Right : *node.Left;
  const TExpToken& constant = leaf.Swapped ? *node.Left : *node.Right;
  if (column.TokenClass != tcColumn || constant.TokenClass != tcConstant) return false;
  TRecordField field;
  if (locator_ == nullptr || !locator_(locatorObject_, column, field)) return false;
  if (field.DataType != column.DataType || field.Size < 1) return false;
  leaf.Offset = field.Offset;
  leaf.Size = field.Size;
  // A text that fills its field is copied to get a terminator: room for it now, none per record.
  if (field.DataType == fdString) spare_.reserve(static_cast<size_t>(field.Size));
  const bool equality = leaf.Code == ecEqual || leaf.Code == ecNotEqual;
  if (constant.IsNull) {
    // A NULL decides every comparison before any value is looked at, except an ordering of a text
    // field, which compares the text buffers as they stand.
    const bool text = field.DataType == fdString || IsTextType(constant.DataType);
    if (text && !equality) {
      if (leaf.Swapped || field.DataType != fdString || constant.DataType != fdString) return false;
      leaf.Text = StoredText(constant);
      leaf.Test = context_.Locale == 0 ? &TextLeaf<true> : &TextLeaf<false>;
      return true;
    }
    if (leaf.Swapped && IsTextType(constant.DataType)) return false;
    leaf.Test = &NullLeaf;
    return true;
  }
  leaf.Test = PresentRoutine(field.DataType, constant, leaf, context_.Locale);
  return leaf.Test != nullptr;
}

bool TCompiledCondition::Run(int32_t index, const uint8_t* record) {
  const TNode& node = nodes_[static_cast<size_t>(index)];
  switch (node.Kind) {
    case kLeaf:
      return node.Leaf.Test(*this, node.Leaf, record);
    case kAnd:
      return Run(node.Left, record) && Run(node.Right, record);
    case kOr:
      return Run(node.Left, record) || Run(node.Right, record);
    case kNot:
      return !Run(node.Left, record);
    default: {
      TEvalContext context = context_;
      context.RecordBuffer = record;
      EvaluateExpression(*node.General, context);
      return StoredBoolean(*node.General);
    }
  }
}

const char* TCompiledCondition::TerminatedField(const uint8_t* data, size_t length, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  // Shorter than the field: the zero that ended it is the terminator.
  if (length < size) return text;
  spare_.assign(text, length);
  return spare_.c_str();
}

}  // namespace vaskor
