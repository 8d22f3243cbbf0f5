// Renders expression trees as plan text. Invariant: a node's text is always its own `Text` plus the
// renderings of its operands and arguments; nothing is taken from the value buffer.
#include "engine/runtime/exprtext.h"

#include <cstddef>

#include "engine/runtime/strings.h"

namespace vaskor {

namespace {

// Turns an expression tree into text by a recursive walk that appends to a single string.
// ExpressionToSql creates the string and calls Render, which picks the layout by token class and
// calls itself for the Left and Right of operators. Extended operators and functions keep their
// operands in Args, so RenderArg, RenderExtendedRest and RenderFunctionArgs fetch them there and
// come back to Render. The string is all that the helpers share, so the order of the appends is
// the order of the text.
void Render(const TExpToken* node, std::string& out);

void RenderArg(const TExpToken* node, int index, std::string& out) {
  Render(node->GetArg(index), out);
}

// After "value OP": the rest of LIKE, IN and BETWEEN and their NOT forms.
void RenderExtendedRest(const TExpToken* node, std::string& out) {
  const int count = static_cast<int>(node->Args.size());
  switch (node->Code) {
    case ecLike:
    case ecNotLike:
    case ecInSelect:
    case ecNotInSelect:
      // Starts at 1 because Render has already written argument 0 and the operator's text.
      for (int i = 1; i < count; ++i) {
        out += ' ';
        RenderArg(node, i, out);
      }
      break;
    case ecIn:
    case ecNotIn:
      out += " (";
      // Argument 1 stands outside the loop so that separators fall only between items: 1, 2 and 3
      // give " (1 , 2 , 3)".
      RenderArg(node, 1, out);
      for (int i = 2; i < count; ++i) {
        out += " , ";
        RenderArg(node, i, out);
      }
      out += ')';
      break;
    case ecBetween:
    case ecNotBetween:
      out += ' ';
      RenderArg(node, 1, out);
      for (int i = 2; i < count; ++i) {
        out += " AND ";
        RenderArg(node, i, out);
      }
      break;
    default:
      break;
  }
}

const char* TrimWord(TExpTokenCode code) {
  switch (code) {
    case ecTrimLeading:
      return "LEADING";
    case ecTrimTrailing:
      return "TRAILING";
    default:
      return "BOTH";
  }
}

// Indexed by a code's distance from ecExtractYear, so the names must keep the order of the codes
// up to ecExtractMSecond, with no gap.
constexpr const char* kExtractPartNames[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                             "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

// Between the parentheses of a function.
void RenderFunctionArgs(const TExpToken* node, std::string& out) {
  switch (node->Code) {
    case ecTrimLeading:
    case ecTrimTrailing:
    case ecTrimBoth:
      out += TrimWord(node->Code);
      out += ' ';
      RenderArg(node, 0, out);
      out += ',';
      RenderArg(node, 1, out);
      return;
    case ecCast:
      RenderArg(node, 0, out);
      out += ',';
      // The length and scale arguments are not rendered; the type name is built from the node's
      // own type, size and scale.
      out += SqlTypeName(node->DataType, node->SubType, node->Size(), node->Scale);
      return;
    default:
      break;
  }
  if (node->Code >= ecExtractYear && node->Code <= ecExtractMSecond) {
    out += kExtractPartNames[node->Code - ecExtractYear];
    out += ',';
    RenderArg(node, 0, out);
    return;
  }
  for (size_t i = 0; i < node->Args.size(); ++i) {
    if (i > 0) out += ',';
    Render(node->Args[i], out);
  }
}

void Render(const TExpToken* node, std::string& out) {
  // This test is what lets the callers pass a missing operand or argument without looking at it
  // first.
  if (node == nullptr) return;
  switch (node->TokenClass) {
    case tcUnaryOperator:
      // The minus and plus nodes already carry their operand's text.
      out += node->Text;
      if (node->Code == ecNot) {
        out += ' ';
        Render(node->Left, out);
      }
      return;
    case tcBinaryOperator:
    case tcCompareOperator:
      Render(node->Left, out);
      out += ' ';
      out += node->Text;
      out += ' ';
      Render(node->Right, out);
      return;
    case tcExtendedOperator:
      RenderArg(node, 0, out);
      out += ' ';
      out += node->Text;
      RenderExtendedRest(node, out);
      return;
    case tcFunction:
      out += node->Text;
      out += '(';
      RenderFunctionArgs(node, out);
      out += ')';
      return;
    default:
      out += node->Text;
      return;
  }
}

}  // namespace

std::string ExpressionToSql(const TExpToken* node) {
  std::string text;
  Render(node, text);
  return text;
}

}  // namespace vaskor
