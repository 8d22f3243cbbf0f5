// Preparation by node class. Every node of a prepared tree is new; a partially built tree is freed
// when an evaluation of a constant sub-tree raises, so a failing preparation leaks nothing.
#include "engine/runtime/exprprepare.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/runtime/exproperators.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exptree.h"
#include "platform/rtl/bcd.h"

namespace vaskor {

namespace {

struct TreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TOwned = std::unique_ptr<TExpToken, TreeDeleter>;

struct TPrepareContext {
  TEvalContext Eval;
  bool CaseInsensitive;
  bool NoPartialCompare;
};

TOwned Prepare(TExpToken& node, const TPrepareContext& context);

// A copy of the node without operands or arguments.
TOwned Bare(const TExpToken& node) {
  TOwned copy(new TExpToken);
  copy->Assign(node);
  copy->Left = nullptr;
  copy->Right = nullptr;
  copy->Args.clear();
  return copy;
}

TOwned Fold(const TExpToken& model, TExpToken& expression, const TPrepareContext& context) {
  return TOwned(FoldConstant(model, expression, context.Eval.RecordBuffer, context.Eval.Locale,
                             context.Eval.ColumnReader, context.Eval.CallbackObject));
}

bool IsCaseList(const TExpToken& node) {
  return node.TokenClass == tcFunction && (node.Code == ecCaseWhenList || node.Code == ecCaseThenList);
}

// Prepared when it reads a column, else folded into the model's type (its own when none). The
// WHEN and THEN lists of CASE hold their entries as arguments and have no value of their own, so
// they are prepared entry by entry instead of folded.
TOwned PrepareOrFold(TExpToken& operand, const TExpToken* model, const TPrepareContext& context) {
  if (ContainsColumn(&operand) || IsCaseList(operand)) return Prepare(operand, context);
  return Fold(model != nullptr ? *model : operand, operand, context);
}

void SetLeft(TExpToken& node, TOwned operand) {
  node.Left = operand.release();
  if (node.Left != nullptr) node.Left->Parent = &node;
}

void SetRight(TExpToken& node, TOwned operand) {
  node.Right = operand.release();
  if (node.Right != nullptr) node.Right->Parent = &node;
}

void AddArg(TExpToken& node, TOwned arg) {
  node.Args.push_back(arg.release());
  if (node.Args.back() != nullptr) node.Args.back()->Parent = &node;
}

bool AppliesToColumn(const TExpToken* node) {
  const TExpToken* arg = node->GetArg(0);
  return arg != nullptr && arg->TokenClass == tcColumn;
}

// UPPER or LOWER on both sides, the left one directly on a column: an index that ignores case
// serves the comparison.
bool CaseFoldedPair(const TExpToken* left, const TExpToken* right) {
  return IsCaseFunction(left) && IsCaseFunction(right) && left->Code == right->Code && AppliesToColumn(left);
}

std::string_view ConstantText(const TExpToken& node) {
  if (node.TokenClass != tcConstant || node.DataType != fdString) return {};
  return StoredText(node);
}

void CutConstant(TExpToken& constant, std::string_view text) {
  const std::string kept(text);
  constant.SetSize(static_cast<int32_t>(kept.size() + 1));
  std::memcpy(constant.Value(), kept.data(), kept.size());
  constant.Value()[kept.size()] = 0;
}

TOwned TrueConstant() {
  TOwned constant(new TExpToken);
  constant->TokenClass = tcConstant;
  constant->Text = "TRUE";
  constant->DataType = fdBoolean;
  constant->SetSize(2);
  WriteValue<int16_t>(*constant, 1);
  return constant;
}

// A compare whose pattern matches everything: TRUE = TRUE, or TRUE <> TRUE for the negated form.
void MakeConstantTruth(TExpToken& node, TExpTokenCode code) {
  TExpToken* left = node.Left;
  TExpToken* right = node.Right;
  FreeExpression(left);
  FreeExpression(right);
  for (TExpToken*& arg : node.Args) FreeExpression(arg);
  node.Args.clear();
  node.TokenClass = tcBinaryOperator;
  node.Code = code;
  node.PartialLength = 0;
  node.CaseInsensitive = false;
  SetLeft(node, TrueConstant());
  SetRight(node, TrueConstant());
}

TOwned PrepareComparison(TExpToken& node, const TPrepareContext& context) {
  TOwned copy = Bare(node);
  if (CaseFoldedPair(node.Left, node.Right)) copy->CaseInsensitive = true;
  SetLeft(*copy, Prepare(RequiredOperand(node.Left), context));
  TExpToken& right = RequiredOperand(node.Right);
  SetRight(*copy, ContainsColumn(&right) ? Prepare(right, context) : Fold(*copy->Left, right, context));
  if (node.Code != ecEqual && node.Code != ecNotEqual) return copy;
  if (copy->Right->TokenClass != tcConstant || copy->Right->DataType != fdString) return copy;
  const std::string_view pattern = ConstantText(*copy->Right);
  const bool wildcard = HasTrailingWildcard(pattern, '*', 0);
  if (context.CaseInsensitive || wildcard) {
    copy->TokenClass = tcCompareOperator;
    copy->CaseInsensitive = context.CaseInsensitive;
  }
  copy->PartialLength = 0;
  if (wildcard && !context.NoPartialCompare) {
    std::string_view prefix = pattern;
    while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    if (prefix.empty()) {
      MakeConstantTruth(*copy, node.Code);
    } else {
      copy->PartialLength = static_cast<int32_t>(prefix.size());
      CutConstant(*copy->Right, prefix);
    }
  }
  return copy;
}

// LIKE 'prefix%' (no '_') as a partial compare of the prefix, with escaped characters kept literally.
void MakePartialLike(TExpToken& node, char escape) {
  TExpToken* value = node.Args[0];
  TExpToken* pattern = node.Args[1];
  if (node.Args.size() > 2) FreeExpression(node.Args[2]);
  node.Args.clear();
  const TExpTokenCode code = node.Code == ecLike ? ecEqual : ecNotEqual;
  node.TokenClass = tcCompareOperator;
  node.Code = code;
  node.Left = value;
  node.Right = pattern;
  std::string_view text = StoredText(*pattern);
  while (!text.empty() && text.back() == '%' &&
         !(escape != 0 && text.size() >= 2 && text[text.size() - 2] == escape)) {
    text.remove_suffix(1);
  }
  // An escape stands for the character after it, whichever that is, as LIKE reads the pattern.
  std::string prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    if (escape != 0 && text[i] == escape && i + 1 < text.size()) ++i;
    prefix += text[i];
  }
  if (prefix.empty()) {
    MakeConstantTruth(node, code);
  } else {
    node.PartialLength = static_cast<int32_t>(prefix.size());
    CutConstant(*pattern, prefix);
  }
}

TOwned PrepareLike(TExpToken& node, const TPrepareContext& context) {
  TOwned copy = Bare(node);
  TExpToken& value = RequiredOperand(node.GetArg(0));
  TExpToken& pattern = RequiredOperand(node.GetArg(1));
  if (CaseFoldedPair(&value, &pattern)) copy->CaseInsensitive = true;
  AddArg(*copy, Prepare(value, context));
  AddArg(*copy,
         ContainsColumn(&pattern) ? Prepare(pattern, context) : Fold(*copy->Args[0], pattern, context));
  char escape = 0;
  if (node.GetArg(2) != nullptr) {
    AddArg(*copy, Prepare(*node.GetArg(2), context));
    if (copy->Args[2] != nullptr) escape = static_cast<char>(copy->Args[2]->Value()[0]);
  }
  const TExpToken& prepared = *copy->Args[1];
  if (prepared.DataType != fdString) return copy;
  const std::string_view text = ConstantText(prepared);
  if (text.find('_') == std::string_view::npos && HasTrailingWildcard(text, '%', escape)) {
    MakePartialLike(*copy, escape);
  }
  return copy;
}

TOwned PrepareListOrRange(TExpToken& node, const TPrepareContext& context) {
  TOwned copy = Bare(node);
  TExpToken& value = RequiredOperand(node.GetArg(0));
  bool marked = IsCaseFunction(&value) && AppliesToColumn(&value);
  for (size_t i = 1; marked && i < node.Args.size(); ++i) {
    marked = IsCaseFunction(node.Args[i]) && node.Args[i]->Code == value.Code;
  }
  if (marked) copy->CaseInsensitive = true;
  AddArg(*copy, Prepare(value, context));
  for (size_t i = 1; i < node.Args.size(); ++i) {
    AddArg(*copy, PrepareOrFold(RequiredOperand(node.Args[i]), copy->Args[0], context));
  }
  return copy;
}

TOwned PrepareExtended(TExpToken& node, const TPrepareContext& context) {
  switch (node.Code) {
    case ecLike:
    case ecNotLike:
      return PrepareLike(node, context);
    case ecIn:
    case ecNotIn:
    case ecBetween:
    case ecNotBetween:
      return PrepareListOrRange(node, context);
    default: {
      TOwned copy = Bare(node);
      for (TExpToken* arg : node.Args) AddArg(*copy, arg == nullptr ? nullptr : Prepare(*arg, context));
      return copy;
    }
  }
}

TOwned Prepare(TExpToken& node, const TPrepareContext& context) {
  switch (node.TokenClass) {
    case tcUnaryOperator: {
      TExpToken& operand = RequiredOperand(node.Left);
      if (!ContainsColumn(&operand)) return Fold(node, node, context);
      TOwned copy = Bare(node);
      SetLeft(*copy, Prepare(operand, context));
      return copy;
    }
    case tcBinaryOperator:
    case tcCompareOperator: {
      if (node.Code >= ecEqual && node.Code <= ecLessOrEqual) return PrepareComparison(node, context);
      TOwned copy = Bare(node);
      SetLeft(*copy, PrepareOrFold(RequiredOperand(node.Left), nullptr, context));
      SetRight(*copy, PrepareOrFold(RequiredOperand(node.Right), nullptr, context));
      return copy;
    }
    case tcExtendedOperator:
      return PrepareExtended(node, context);
    case tcColumn:
    case tcConstant:
      return Bare(node);
    case tcFunction: {
      TOwned copy = Bare(node);
      for (TExpToken* arg : node.Args)
        AddArg(*copy, arg == nullptr ? nullptr : PrepareOrFold(*arg, nullptr, context));
      return copy;
    }
    default:
      return nullptr;
  }
}

}  // namespace

bool HasTrailingWildcard(std::string_view pattern, char wildcard, char escape) {
  if (pattern.empty()) return false;
  if (wildcard != escape && pattern.find_first_not_of(wildcard) == std::string_view::npos) return true;
  const size_t last = pattern.size() - 1;
  const auto escaped = [&](size_t i) { return escape != 0 && i > 0 && pattern[i - 1] == escape; };
  if (pattern[last] != wildcard || escaped(last)) return false;
  for (size_t i = 0; i < last; ++i) {
    if (pattern[i] == wildcard && !escaped(i) && pattern[i + 1] != wildcard) return false;
  }
  return true;
}

TExpToken* FoldConstant(const TExpToken& model, TExpToken& expression, const uint8_t* recordBuffer,
                        uint32_t locale, TColumnReader columnReader, void* callbackObject) {
  EvaluateExpression(expression, recordBuffer, callbackObject, columnReader, locale);
  TOwned constant(new TExpToken);
  constant->TokenClass = tcConstant;
  constant->Text = expression.Text;
  constant->AssignValue(expression);
  if (constant->DataType == fdString || constant->DataType == model.DataType) return constant.release();
  if (!constant->IsNull) {
    uint8_t converted[kBcdSize] = {};
    bool exact = false;
    if (!ConvertNumericValue(constant->DataType, constant->Value(), model.DataType, converted, model.Scale,
                             &exact)) {
      return constant.release();
    }
    // Folding an inexact value would change outcomes (IntField = 5.7 would match 5): the constant
    // then keeps its own type and the compare runs across the two types. A timestamp constant
    // compared with a date is meant as its day; a timestamp read from another row (a join's or a
    // sub-query's outer value) is not, or the outcome would hang on which table the plan reads first.
    const bool meantAsDay =
        model.DataType == fdDate && constant->DataType == fdTimeStamp && !ContainsColumn(&expression);
    if (!exact && !meantAsDay) return constant.release();
    std::memset(constant->Value(), 0, static_cast<size_t>(constant->Capacity()));
    const size_t count = std::min(sizeof converted, static_cast<size_t>(std::max(0, model.Size())));
    std::memcpy(constant->Value(), converted, count);
  }
  constant->DataType = model.DataType;
  constant->SubType = model.SubType;
  constant->SetSize(model.Size());
  constant->Scale = model.Scale;
  return constant.release();
}

TExpToken* PrepareExpression(TExpToken& node, void* callbackObject, TColumnReader columnReader,
                             uint32_t locale, bool caseInsensitive, bool noPartialCompare) {
  const TPrepareContext context{TEvalContext{nullptr, callbackObject, columnReader, locale}, caseInsensitive,
                                noPartialCompare};
  return Prepare(node, context).release();
}

}  // namespace vaskor
