// The grammar of the expression language, from OR down to primaries and the built-in functions.
// Invariant: a partial tree is always held by an owner that frees it when a level raises, and each
// nested level passes through ParsePrimary's nesting guard.
#include "engine/runtime/exprparser.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/runtime/convert.h"
#include "engine/runtime/engineservices.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/paths.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Lets a unique_ptr own a partial tree: when a deeper level raises, unwinding frees what has been
// built so far through FreeExpression.
struct TTreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TOwnedTree = std::unique_ptr<TExpToken, TTreeDeleter>;

// Mask that withdraws the permission for '*' from the flags handed down. COUNT sets pfStar for its
// own argument, and operands further inside must not inherit it.
constexpr TParseFlags kNoStar = static_cast<TParseFlags>(~pfStar);

// How a built-in function's arguments are written.
enum class TForm : uint8_t {
  kOne,          // (x)
  kFor,          // (x FOR x)
  kWith,         // (x WITH x)
  kSubstring,    // (x FROM x [FOR x])
  kReplace,      // (x WITH x IN x)
  kIn,           // (x IN x)
  kCast,         // (e AS type)
  kTrim,         // (LEADING|TRAILING|BOTH p FROM x)
  kShortTrim,    // (x), a blank inserted before it
  kExtract,      // (part FROM x)
  kPlaces,       // (x [TO p])
  kTwo,          // (x, x)
  kTo,           // (x TO x)
  kNoArguments,  // the word, optionally ()
  kRand,         // RAND, RAND(), RAND(x), RAND(RANGE x)
  kIf,           // (e THEN e ELSE e), conditions allowed
  kIfNull,       // (e THEN e ELSE e)
  kNullIf,       // (e, e)
  kCoalesce,     // (e {, e})
  // CASE [e] WHEN e THEN e ... [ELSE e] END, without brackets around it; ParseCase reads it.
  kCase,
  kTextSearch,  // (x IN p)
  kPrimary,     // (p)
};

// One row per spelling; synonyms such as UPPER and UCASE share a code. FindBuiltIn returns the
// row's index and ParseFunction copies the row into the new node.
struct TBuiltIn {
  std::string_view Name;
  TExpTokenCode Code;
  TForm Form;
  TFieldDataType Type;  // the result the parser already knows; fdNone when the verifier decides
  // 0 leaves the node's size untouched, since ParseFunction calls SetSize for a non-zero value
  // alone.
  int32_t Size;
};

// The codes given for TRIM and EXTRACT are starting values: ParseFunction replaces them once it
// has read LEADING, TRAILING or BOTH, or the date part. A new row needs a name of at most kLongest
// characters, and the table may hold at most 256 rows.
constexpr TBuiltIn kBuiltIns[] = {
    {"UPPER", ecUpper, TForm::kOne, fdString, 0},
    {"UCASE", ecUpper, TForm::kOne, fdString, 0},
    {"LOWER", ecLower, TForm::kOne, fdString, 0},
    {"LCASE", ecLower, TForm::kOne, fdString, 0},
    {"LEFT", ecLeft, TForm::kFor, fdString, 0},
    {"RIGHT", ecRight, TForm::kFor, fdString, 0},
    {"REPEAT", ecRepeat, TForm::kFor, fdString, 0},
    {"CONCAT", ecConcat, TForm::kWith, fdString, 0},
    {"LENGTH", ecLength, TForm::kOne, fdInteger, 4},
    {"SUBSTRING", ecSubstring, TForm::kSubstring, fdString, 0},
    {"REPLACE", ecReplace, TForm::kReplace, fdString, 0},
    {"POS", ecPosition, TForm::kIn, fdInteger, 4},
    {"POSITION", ecPosition, TForm::kIn, fdInteger, 4},
    {"OCCURS", ecOccurs, TForm::kIn, fdInteger, 4},
    {"CAST", ecCast, TForm::kCast, fdNone, 0},
    {"TRIM", ecTrimBoth, TForm::kTrim, fdString, 0},
    {"LTRIM", ecTrimLeading, TForm::kShortTrim, fdString, 0},
    {"RTRIM", ecTrimTrailing, TForm::kShortTrim, fdString, 0},
    {"ALLTRIM", ecTrimBoth, TForm::kShortTrim, fdString, 0},
    {"EXTRACT", ecExtractYear, TForm::kExtract, fdInteger, 4},
    {"YEARSFROMMSECS", ecYearsFromMSecs, TForm::kOne, fdInteger, 4},
    {"DAYSFROMMSECS", ecDaysFromMSecs, TForm::kOne, fdInteger, 4},
    {"HOURSFROMMSECS", ecHoursFromMSecs, TForm::kOne, fdInteger, 4},
    {"MINSFROMMSECS", ecMinsFromMSecs, TForm::kOne, fdInteger, 4},
    {"SECSFROMMSECS", ecSecsFromMSecs, TForm::kOne, fdInteger, 4},
    {"MSECSFROMMSECS", ecMSecsFromMSecs, TForm::kOne, fdInteger, 4},
    {"ABS", ecAbs, TForm::kOne, fdNone, 0},
    {"ROUND", ecRound, TForm::kPlaces, fdNone, 0},
    {"TRUNCATE", ecTruncate, TForm::kPlaces, fdNone, 0},
    {"TRUNC", ecTruncate, TForm::kPlaces, fdNone, 0},
    {"MOD", ecMod, TForm::kTwo, fdNone, 0},
    {"ACOS", ecAcos, TForm::kOne, fdFloat, 8},
    {"ASIN", ecAsin, TForm::kOne, fdFloat, 8},
    {"ATAN", ecAtan, TForm::kOne, fdFloat, 8},
    {"COS", ecCos, TForm::kOne, fdFloat, 8},
    {"COT", ecCot, TForm::kOne, fdFloat, 8},
    {"DEGREES", ecDegrees, TForm::kOne, fdFloat, 8},
    {"EXP", ecExp, TForm::kOne, fdFloat, 8},
    {"LOG", ecLog, TForm::kOne, fdFloat, 8},
    {"LOG10", ecLog10, TForm::kOne, fdFloat, 8},
    {"RADIANS", ecRadians, TForm::kOne, fdFloat, 8},
    {"SIN", ecSin, TForm::kOne, fdFloat, 8},
    {"SQRT", ecSqrt, TForm::kOne, fdFloat, 8},
    {"TAN", ecTan, TForm::kOne, fdFloat, 8},
    {"ATAN2", ecAtan2, TForm::kTwo, fdFloat, 8},
    {"POWER", ecPower, TForm::kTo, fdFloat, 8},
    {"CEILING", ecCeiling, TForm::kOne, fdLargeInt, 8},
    {"CEIL", ecCeiling, TForm::kOne, fdLargeInt, 8},
    {"FLOOR", ecFloor, TForm::kOne, fdLargeInt, 8},
    {"PI", ecPi, TForm::kNoArguments, fdFloat, 8},
    {"RAND", ecRand, TForm::kRand, fdFloat, 8},
    {"SIGN", ecSign, TForm::kOne, fdInteger, 4},
    {"IF", ecIf, TForm::kIf, fdNone, 0},
    {"IFNULL", ecIfNull, TForm::kIfNull, fdNone, 0},
    {"NULLIF", ecNullIf, TForm::kNullIf, fdNone, 0},
    {"COALESCE", ecCoalesce, TForm::kCoalesce, fdNone, 0},
    {"CASE", ecCase, TForm::kCase, fdNone, 0},
    {"TEXTSEARCH", ecTextSearch, TForm::kTextSearch, fdBoolean, 0},
    {"TEXTOCCURS", ecTextOccurs, TForm::kTextSearch, fdWord, 0},
    {"LASTAUTOINC", ecLastAutoInc, TForm::kPrimary, fdInteger, 4},
    {"IDENT_CURRENT", ecIdentCurrent, TForm::kPrimary, fdInteger, 4},
    {"CURRENT_DATE", ecCurrentDate, TForm::kNoArguments, fdDate, 4},
    {"CURRENT_TIME", ecCurrentTime, TForm::kNoArguments, fdTime, 4},
    {"CURRENT_TIMESTAMP", ecCurrentTimestamp, TForm::kNoArguments, fdTimeStamp, 8},
    {"CURRENT_GUID", ecCurrentGuid, TForm::kNoArguments, fdString, 39},
};

// The word before FROM selects the node's final code here; a word outside this table raises an
// error that lists the ten names, so that message has to change together with the table.
constexpr std::array<std::pair<std::string_view, TExpTokenCode>, 10> kExtractParts{{
    {"YEAR", ecExtractYear},
    {"MONTH", ecExtractMonth},
    {"WEEK", ecExtractWeek},
    {"DAY", ecExtractDay},
    {"DAYOFWEEK", ecExtractDayOfWeek},
    {"DAYOFYEAR", ecExtractDayOfYear},
    {"HOUR", ecExtractHour},
    {"MINUTE", ecExtractMinute},
    {"SECOND", ecExtractSecond},
    {"MSECOND", ecExtractMSecond},
}};

// How a type name is written after AS: the size arguments it takes.
enum class TSizeArguments : uint8_t { kNone, kOptionalPair, kLength };

// One spelling of a type with the type and subtype it stands for; Sizes tells ParseDataType
// whether a bracketed length must follow, a pair may follow, or neither is read.
struct TTypeName {
  std::string_view Name;
  TFieldDataType Type;
  TFieldSubType SubType;
  TSizeArguments Sizes;
};

// Searched from the top by ParseDataType, first match wins. INTEGER and INT may also be followed
// by IDENTITY, which yields the same subtype as AUTOINC.
constexpr TTypeName kTypeNames[] = {
    {"SMALLINT", fdSmallInt, fsNone, TSizeArguments::kNone},
    {"WORD", fdWord, fsNone, TSizeArguments::kNone},
    {"INTEGER", fdInteger, fsNone, TSizeArguments::kNone},
    {"INT", fdInteger, fsNone, TSizeArguments::kNone},
    {"LARGEINT", fdLargeInt, fsNone, TSizeArguments::kNone},
    {"AUTOINC", fdInteger, fsAutoInc, TSizeArguments::kNone},
    {"DECIMAL", fdBCD, fsNone, TSizeArguments::kOptionalPair},
    {"NUMERIC", fdBCD, fsNone, TSizeArguments::kOptionalPair},
    {"FLOAT", fdFloat, fsNone, TSizeArguments::kOptionalPair},
    {"MONEY", fdFloat, fsMoney, TSizeArguments::kNone},
    {"CHARACTER", fdString, fsFixedChar, TSizeArguments::kLength},
    {"CHAR", fdString, fsFixedChar, TSizeArguments::kLength},
    {"VARCHAR", fdString, fsNone, TSizeArguments::kLength},
    {"WIDECHAR", fdString, fsWideChar, TSizeArguments::kLength},
    {"GUID", fdString, fsGuid, TSizeArguments::kNone},
    {"BYTES", fdBytes, fsNone, TSizeArguments::kLength},
    {"BINARY", fdBytes, fsNone, TSizeArguments::kLength},
    {"VARBYTES", fdVarBytes, fsNone, TSizeArguments::kLength},
    {"VARBINARY", fdVarBytes, fsNone, TSizeArguments::kLength},
    {"DATE", fdDate, fsNone, TSizeArguments::kNone},
    {"TIME", fdTime, fsNone, TSizeArguments::kNone},
    {"TIMESTAMP", fdTimeStamp, fsNone, TSizeArguments::kNone},
    {"BOOLEAN", fdBoolean, fsNone, TSizeArguments::kNone},
    {"BOOL", fdBoolean, fsNone, TSizeArguments::kNone},
    {"BIT", fdBoolean, fsNone, TSizeArguments::kNone},
    {"BLOB", fdBlob, fsNone, TSizeArguments::kNone},
    {"LONGVARBINARY", fdBlob, fsNone, TSizeArguments::kNone},
    {"LONGVARCHAR", fdBlob, fsMemo, TSizeArguments::kNone},
    {"MEMO", fdBlob, fsMemo, TSizeArguments::kNone},
    {"GRAPHIC", fdBlob, fsGraphic, TSizeArguments::kNone},
};

// The built-ins of each name length, in table order: every identifier of a statement is looked up
// here, mostly a column name that matches none, and a pass over the whole table cost it a hundred calls.
struct TBuiltInsByLength {
  // Upper bound on a built-in's name length, and so on the words worth looking up. A longer table
  // name makes the constructor throw at the first lookup.
  static constexpr size_t kLongest = 24;
  // Row numbers of kBuiltIns, indexed by name length; the extra slot makes kLongest itself a valid
  // index.
  std::array<std::vector<uint8_t>, kLongest + 1> Lists;
  TBuiltInsByLength() {
    // Row numbers are kept in one byte, so 256 rows (0 to 255) is the most that survives the cast
    // below.
    static_assert(std::size(kBuiltIns) <= 256);
    for (size_t i = 0; i < std::size(kBuiltIns); ++i) {
      const size_t length = kBuiltIns[i].Name.size();
      if (length > kLongest) throw std::logic_error("built-in name too long");
      Lists[length].push_back(static_cast<uint8_t>(i));
    }
  }
};

// Row of the built-in called `word`, or -1. The length picks the candidates: a two-letter column
// name is compared with PI and IF and with no other row.
int FindBuiltIn(std::string_view word) {
  // Built on the first call and shared afterwards; the language makes this initialisation run once
  // even with several threads.
  static const TBuiltInsByLength byLength;
  // Guards the index into Lists, which has no slot for longer words.
  if (word.size() > TBuiltInsByLength::kLongest) return -1;
  for (const uint8_t i : byLength.Lists[word.size()]) {
    if (SameText(kBuiltIns[i].Name, word)) return i;
  }
  return -1;
}

// Copies `size` raw bytes in host order. The size is set before Value() is asked for, so the copy
// goes to the buffer as it stands after sizing. DataType is left to the caller.
void StoreValue(TExpToken& node, const void* value, int32_t size) {
  node.SetSize(size);
  std::memcpy(node.Value(), value, static_cast<size_t>(size));
}

// The stored size counts the terminator: "abc" takes 4 bytes and an empty text 1. Whether the node
// counts as NULL is for the caller to set.
void StoreString(TExpToken& node, std::string_view text) {
  node.DataType = fdString;
  node.SetSize(static_cast<int32_t>(text.size() + 1));
  std::memcpy(node.Value(), text.data(), text.size());
  node.Value()[text.size()] = 0;
}

// A boolean is held as a 16-bit 1 or 0, the width StoredBoolean reads back.
void StoreBoolean(TExpToken& node, bool flag) {
  const int16_t value = flag ? 1 : 0;
  node.DataType = fdBoolean;
  StoreValue(node, &value, 2);
}

}  // namespace

// Counts the levels of the text open at once; one more than kMaxParseNesting is an error.
class TExpressionParser::TNestingGuard {
 public:
  // If EnterNesting raises, the guard was never constructed and its destructor does not run; that
  // is why EnterNesting takes back its own increment.
  explicit TNestingGuard(TExpressionParser& parser) : parser_(parser) { parser_.EnterNesting(); }
  ~TNestingGuard() { parser_.LeaveNesting(); }
  // A copy would call LeaveNesting a second time for one level and let the count drift down.
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TExpressionParser& parser_;
};

void TExpressionParser::EnterNesting() {
  if (++nesting_ > kMaxParseNesting) {
    // Undone before raising, because no guard exists yet to do it; otherwise the parser would stay
    // one level too deep after the error.
    --nesting_;
    RaiseAt("Expression nested too deeply in " + Context, tokenLine_, tokenColumn_);
  }
}

// Measures the finished tree, which the nesting guard cannot do: a chain such as a + b + c is read
// in a loop at one nesting level, yet builds a tree three levels deep. The walk keeps its own
// stack on the heap, so a very deep tree cannot exhaust the call stack while being measured.
void TExpressionParser::CheckDepth(const TExpToken* tree) const {
  // A single token, most values of a statement, is as deep as any tree may be.
  if (tree == nullptr || (tree->Left == nullptr && tree->Right == nullptr && tree->Args.empty())) return;
  std::vector<std::pair<const TExpToken*, int>> pending;
  if (tree != nullptr) pending.emplace_back(tree, 1);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // The root counts as depth 1, so a tree of exactly kMaxExpressionDepth levels still passes.
    // The error points at the node that goes over the limit.
    if (depth > kMaxExpressionDepth) {
      RaiseAt("Expression nested too deeply in " + Context, node->Line, node->Column);
    }
    if (node->Left != nullptr) pending.emplace_back(node->Left, depth + 1);
    if (node->Right != nullptr) pending.emplace_back(node->Right, depth + 1);
    for (const TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.emplace_back(arg, depth + 1);
    }
  }
}

// Refuses a star column, plain or qualified, as the left operand of an operator. In COUNT(*) the
// star stands alone and passes; in COUNT(* + 1) the star is read first and then rejected here when
// the + is met.
void TExpressionParser::CheckNotStar(const TExpToken* node) const {
  if (node != nullptr && node->TokenClass == tcColumn && node->ColumnName == "*") {
    ErrorInvalid(true);
  }
}

// Lets arguments be separated by a keyword or by a comma, so LEFT(s FOR 3) and LEFT(s, 3) give the
// same arguments. `what` is the wording for the error message.
void TExpressionParser::SkipSeparator(std::string_view word, std::string_view what) {
  if (!IsKeyword(word) && tokenType_ != ',') ErrorExpected(what, false);
  NextToken();
}

// The caller supplies the value and its type, or sets IsNull.
TExpToken* TExpressionParser::NewConstant() const {
  TExpToken* node = NewToken();
  node->TokenClass = tcConstant;
  return node;
}

// Builds one binary node. On entry the current token is the operator, or its last character; on
// return it is the first token after the right operand. `next` is the level that reads the right
// operand: passing the next tighter level and calling this in a loop makes chains group to the
// left, so 7 - 2 - 1 becomes (7 - 2) - 1.
TExpToken* TExpressionParser::JoinBinary(TExpToken* leftOperand, TExpTokenCode code, TFieldDataType type,
                                         TLevel next, TParseFlags flags) {
  // Takes ownership at once: callers have already released the pointer, so an error in the right
  // operand must free the left one from here.
  TOwnedTree left(leftOperand);
  CheckNotStar(left.get());
  TOwnedTree node(NewToken());
  node->TokenClass = tcBinaryOperator;
  node->Code = code;
  node->DataType = type;
  NextToken();
  node->Right = (this->*next)(flags & kNoStar);
  // Attached after the right side is complete; until then both trees have separate owners.
  node->Left = left.release();
  return node.release();
}

// Lowest-binding level and the entry for a whole expression: a OR b AND c becomes OR(a, AND(b,
// c)), because each operand is read by ParseAnd.
TExpToken* TExpressionParser::ParseOr(TParseFlags flags) {
  // Trees are measured where a whole expression is complete: at the outermost level, and at the
  // level a sub-select started from.
  const bool outermost = nesting_ == checkLevel_;
  TOwnedTree left(ParseAnd(flags));
  while (IsKeyword("OR")) {
    SavePosition();
    // release() empties `left` before JoinBinary runs, so if that raises, the tree is freed once,
    // by JoinBinary's own owner.
    left.reset(JoinBinary(left.release(), ecOr, fdBoolean, &TExpressionParser::ParseAnd, flags));
  }
  // ParsePrimary raises nesting_ before it reads a bracketed expression, so inner calls skip this
  // test. The tree is walked once as a whole instead of again for every pair of brackets.
  if (outermost) CheckDepth(left.get());
  return left.release();
}

TExpToken* TExpressionParser::ParseAnd(TParseFlags flags) {
  TOwnedTree left(ParseNot(flags));
  while (IsKeyword("AND")) {
    SavePosition();
    left.reset(JoinBinary(left.release(), ecAnd, fdBoolean, &TExpressionParser::ParseNot, flags));
  }
  return left.release();
}

// NOT covers one whole comparison and binds tighter than AND: NOT a = b negates the comparison,
// and NOT a AND b reads as (NOT a) AND b.
TExpToken* TExpressionParser::ParseNot(TParseFlags flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  SavePosition();
  TOwnedTree node(NewToken());
  node->TokenClass = tcUnaryOperator;
  node->Code = ecNot;
  node->DataType = fdBoolean;
  NextToken();
  node->Left = ParseComparison(flags);
  return node.release();
}

TExpToken* TExpressionParser::ParseComparison(TParseFlags flags) {
  TOwnedTree left(ParseAdditive(flags));
  return ParseComparisonTail(left.release(), flags);
}

// Owns the operand passed in and returns it unchanged when no comparison operator follows. At most
// one operator is read: in a = b = c the second = is left as the current token for the caller.
TExpToken* TExpressionParser::ParseComparisonTail(TExpToken* leftOperand, TParseFlags flags) {
  TOwnedTree left(leftOperand);
  const TParseFlags operandFlags = flags & kNoStar;
  auto binary = [&](TExpTokenCode code) {
    return JoinBinary(left.release(), code, fdBoolean, &TExpressionParser::ParseAdditive, flags);
  };
  // Moves the left operand into Args[0] of a new operator node and steps past the operator word.
  // The current token must be LIKE, BETWEEN or IN itself, so a preceding NOT has to be consumed
  // first.
  auto extended = [&](TExpTokenCode code) {
    TOwnedTree node(NewToken());
    node->TokenClass = tcExtendedOperator;
    node->Code = code;
    node->DataType = fdBoolean;
    node->Args.push_back(left.release());
    NextToken();
    return node;
  };
  // Args become value, pattern and, if written, the escape. The pattern is read at the additive
  // level, so a concatenation needs no brackets.
  auto likeRest = [&](TOwnedTree node) {
    node->Args.push_back(ParseAdditive(operandFlags));
    if (IsKeyword("ESCAPE")) {
      NextToken();
      node->Args.push_back(ParsePrimary(operandFlags));
    }
    return node.release();
  };
  // Both bounds are read below the AND level, which keeps the AND between them from being taken as
  // a logical one: x BETWEEN 1 AND 2 AND y becomes AND(BETWEEN(x, 1, 2), y).
  auto betweenRest = [&](TOwnedTree node) {
    node->Args.push_back(ParseAdditive(operandFlags));
    ExpectKeyword("AND");
    NextToken();
    node->Args.push_back(ParseAdditive(operandFlags));
    return node.release();
  };

  // tokenType_ holds either a token kind or the character itself for punctuation, hence the cast
  // and the mixed case labels.
  switch (static_cast<uint8_t>(tokenType_)) {
    case '=':
      SavePosition();
      CheckNotStar(left.get());
      return binary(ecEqual);
    case '<':
    case '>': {
      const bool less = tokenType_ == '<';
      SavePosition();
      CheckNotStar(left.get());
      NextToken();
      TExpTokenCode code = less ? ecLess : ecGreater;
      if (tokenType_ == '=') {
        code = less ? ecLessOrEqual : ecGreaterOrEqual;
      } else if (tokenType_ == (less ? '>' : '<')) {
        // Both <> and >< are read as not equal.
        code = ecNotEqual;
      } else {
        // A one-character operator: its node takes only its own text.
        TOwnedTree node(NewToken());
        node->Text = less ? "<" : ">";
        node->TokenClass = tcBinaryOperator;
        node->Code = code;
        node->DataType = fdBoolean;
        // The current token already begins the right operand. JoinBinary starts by stepping past
        // an operator token, so using it here would lose the b of a < b.
        node->Right = ParseAdditive(operandFlags);
        node->Left = left.release();
        return node.release();
      }
      // The second character of the operator is still current, which is the token JoinBinary steps
      // over.
      return binary(code);
    }
    default:
      break;
  }
  // The operators left to test are words, so any other token ends the comparison.
  if (tokenType_ != ltIdentifier) return left.release();

  if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN")) {
    // These forms need pfConditions, unlike = < and >, which are accepted without it.
    if ((flags & pfConditions) == 0) ErrorInvalid(false);
    SavePosition();
    CheckNotStar(left.get());
    if (IsKeyword("LIKE")) return likeRest(extended(ecLike));
    if (IsKeyword("BETWEEN")) return betweenRest(extended(ecBetween));
    TOwnedTree node = extended(ecIn);
    return ParseInList(node.release(), flags);
  }
  // A NOT after the operand, as in x NOT LIKE y; the prefix form is read by ParseNot. One of the
  // three words must follow.
  if (IsKeyword("NOT")) {
    SavePosition();
    NextToken();
    const bool like = IsKeyword("LIKE");
    const bool between = IsKeyword("BETWEEN");
    if (!like && !between && !IsKeyword("IN")) ErrorExpected("expression", false);
    if ((flags & pfConditions) == 0) ErrorInvalid(true);
    CheckNotStar(left.get());
    if (like) return likeRest(extended(ecNotLike));
    if (between) return betweenRest(extended(ecNotBetween));
    TOwnedTree node = extended(ecNotIn);
    return ParseInList(node.release(), flags);
  }
  // IS NULL and IS NOT NULL get no code of their own: they become ecEqual or ecNotEqual with a
  // NULL constant on the right.
  if (IsKeyword("IS")) {
    SavePosition();
    NextToken();
    TExpTokenCode code = ecEqual;
    if (IsKeyword("NOT")) {
      code = ecNotEqual;
      if ((flags & pfConditions) == 0) ErrorInvalid(true);
      NextToken();
      if (!IsKeyword("NULL")) ErrorExpected("NULL", false);
    } else if (IsKeyword("NULL")) {
      if ((flags & pfConditions) == 0) ErrorInvalid(true);
    } else {
      ErrorExpected("NULL or NOT", false);
    }
    CheckNotStar(left.get());
    TOwnedTree node(NewToken());
    node->TokenClass = tcBinaryOperator;
    node->Code = code;
    node->DataType = fdBoolean;
    // Filled by hand with the position of the NULL word. Nothing between the allocation and its
    // attachment to the node can return early, so it needs no owner of its own.
    auto* null = new TExpToken;
    null->TokenClass = tcConstant;
    null->IsNull = true;
    null->Line = tokenLine_;
    null->Column = tokenColumn_;
    null->SubQuery = OwnerQuery;
    node->Right = null;
    node->Left = left.release();
    NextToken();
    return node.release();
  }
  return left.release();
}

// Owns the node, whose Args[0] already holds the tested value. A list adds one argument per item;
// a sub-select adds a single node that carries the query.
TExpToken* TExpressionParser::ParseInList(TExpToken* inNode, TParseFlags flags) {
  TOwnedTree node(inNode);
  const TParseFlags operandFlags = flags & kNoStar;
  SkipChar('(');
  if (IsKeyword("SELECT")) {
    // A sub-select needs both the caller's permission and a host able to parse it.
    if ((flags & pfSubSelects) == 0 || SqlHost == nullptr) ErrorInvalid(false);
    node->Code = node->Code == ecIn ? ecInSelect : ecNotInSelect;
    SavePosition();
    TExpToken* select = NewToken();
    select->TokenClass = tcColumn;
    // Attached before the host is called, so an error inside the sub-select frees this node
    // together with its parent.
    node->Args.push_back(select);
    // The sub-select is entered from here and not through ParsePrimary, so its level has to be
    // counted explicitly.
    TNestingGuard guard(*this);
    void* outer = OwnerQuery;
    const int outerCheckLevel = checkLevel_;
    select->SubQuery = SqlHost->CreateSubQuery(Owner, outer);
    OwnerQuery = select->SubQuery;
    // Makes expressions at the sub-select's own level count as outermost, so ParseOr measures
    // their depth; with the outer value they would pass unmeasured.
    checkLevel_ = nesting_;
    try {
      // The host reads from this same parser and has to stop at the closing bracket, which is
      // consumed below.
      select->Text = SqlHost->ParseSubQuery(select->SubQuery, outer, *this);
    } catch (...) {
      // Both fields are put back on the error path too; otherwise later tokens would be assigned
      // to the inner query.
      OwnerQuery = outer;
      checkLevel_ = outerCheckLevel;
      throw;
    }
    OwnerQuery = outer;
    checkLevel_ = outerCheckLevel;
  } else {
    // At least one item is required: IN () fails because ParsePrimary finds no expression at the
    // closing bracket.
    node->Args.push_back(ParseAdditive(operandFlags));
    while (SkipIfChar(',')) node->Args.push_back(ParseAdditive(operandFlags));
  }
  SkipChar(')');
  return node.release();
}

// Reads + - and ||, grouping to the left, with operands that bind tighter: a - b * c becomes a -
// (b * c).
TExpToken* TExpressionParser::ParseAdditive(TParseFlags flags) {
  TOwnedTree left(ParseMultiplicative(flags));
  for (;;) {
    TExpTokenCode code;
    if (tokenType_ == '+') {
      code = ecAdd;
      SavePosition();
    } else if (tokenType_ == '-') {
      code = ecSubtract;
      SavePosition();
    } else if (tokenType_ == '|') {
      // The || operator arrives as two '|' tokens and is treated as addition. The second one is
      // checked but left current, since JoinBinary steps over it.
      code = ecAdd;
      SavePosition();
      NextToken();
      ExpectTokenType('|');
    } else {
      break;
    }
    // Read into a local first: the order in which call arguments are evaluated is not fixed, and
    // left.release() in the same call could empty the pointer before its type is read. The node
    // starts with the left operand's type.
    const TFieldDataType type = left->DataType;
    left.reset(JoinBinary(left.release(), code, type, &TExpressionParser::ParseMultiplicative, flags));
  }
  return left.release();
}

// Multiplication, division and the infix MOD share one precedence and group to the left: 10 / 5 *
// 2 is (10 / 5) * 2. A MOD met here follows an operand; at the start of an operand it is the
// built-in MOD(x, y).
TExpToken* TExpressionParser::ParseMultiplicative(TParseFlags flags) {
  TOwnedTree left(ParseUnary(flags));
  for (;;) {
    TExpTokenCode code;
    if (tokenType_ == '*') {
      code = ecMultiply;
    } else if (tokenType_ == '/') {
      code = ecDivide;
    } else if (IsKeyword("MOD")) {
      code = ecMod;
    } else {
      break;
    }
    SavePosition();
    const TFieldDataType type = left->DataType;
    left.reset(JoinBinary(left.release(), code, type, &TExpressionParser::ParseUnary, flags));
  }
  return left.release();
}

// Takes one sign and then a primary, so -2 * 3 is (-2) * 3 and 2 * -3 is accepted. Two signs in a
// row are refused because ParsePrimary accepts none; -(-1) works.
TExpToken* TExpressionParser::ParseUnary(TParseFlags flags) {
  if (tokenType_ != '+' && tokenType_ != '-') return ParsePrimary(flags);
  SavePosition();
  TOwnedTree node(NewToken());
  node->TokenClass = tcUnaryOperator;
  node->Code = tokenType_ == '+' ? ecPlus : ecNegate;
  NextToken();
  node->Left = ParsePrimary(flags);
  // The node's text becomes the sign followed by the operand's text, and its type is the
  // operand's.
  node->Text += node->Left->Text;
  node->DataType = node->Left->DataType;
  return node.release();
}

// Reads one operand. An unquoted word is tried as an aggregate, built-in, TRUE or FALSE, NULL,
// registered function and finally column, so the order decides a name clash: a column called LEFT
// must be bracketed or quoted to be reached.
TExpToken* TExpressionParser::ParsePrimary(TParseFlags flags) {
  TNestingGuard guard(*this);
  switch (static_cast<uint8_t>(tokenType_)) {
    case ltIdentifier: {
      const std::string word = TokenText();
      const int aggregate = AggregateCode(word);
      if (aggregate != 0) {
        if ((flags & pfAggregates) == 0) ErrorInvalid(false);
        SavePosition();
        TOwnedTree node(NewToken());
        node->TokenClass = tcFunction;
        node->Code = static_cast<TExpTokenCode>(aggregate);
        NextToken();
        SkipChar('(');
        // COUNT is the one aggregate that admits '*', even where the surrounding text does not.
        const TParseFlags argumentFlags = aggregate == ecCount ? (flags | pfStar) : (flags & kNoStar);
        node->Args.push_back(ParseAdditive(argumentFlags));
        // Only ecList takes a second argument, and it is optional.
        if (aggregate == ecList && SkipIfChar(',')) {
          node->Args.push_back(ParseAdditive(flags & kNoStar));
        }
        SkipChar(')');
        return node.release();
      }
      const int builtIn = FindBuiltIn(word);
      if (builtIn >= 0) return ParseFunction(builtIn, flags);
      if (SameText(word, "TRUE") || SameText(word, "FALSE")) {
        SavePosition();
        TOwnedTree node(NewConstant());
        StoreBoolean(*node, SameText(word, "TRUE"));
        NextToken();
        return node.release();
      }
      if (SameText(word, "NULL")) {
        SavePosition();
        TOwnedTree node(NewConstant());
        node->IsNull = true;
        NextToken();
        return node.release();
      }
      // A registered function takes exactly ParamCount arguments, and the brackets are required
      // even for none. Its result type and size are fixed here from the definition.
      if (const TFunctionDefinition* function = EngineServices().FindFunction(word)) {
        SavePosition();
        TOwnedTree node(NewToken());
        node->TokenClass = tcFunction;
        node->Code = ecCustomFunction;
        node->DataType = function->ResultType;
        node->SubType = function->ResultSubType;
        node->SetSize(DefaultFieldSize(function->ResultType, function->ResultSubType));
        const int count = function->ParamCount;
        NextToken();
        SkipChar('(');
        for (int i = 0; i < count; ++i) {
          if (i > 0) SkipChar(',');
          node->Args.push_back(ParseOr(flags & kNoStar));
        }
        SkipChar(')');
        return node.release();
      }
      return ParseColumn(flags);
    }
    case ltBracketName:
    case ltQuotedName:
      return ParseColumn(flags);
    case ltString: {
      SavePosition();
      TOwnedTree node(NewConstant());
      const std::string value = TokenValue();
      StoreString(*node, value);
      // An empty literal is a NULL constant, although its type and its one-byte buffer are still
      // set.
      node->IsNull = value.empty();
      NextToken();
      return node.release();
    }
    case ltCharCode: {
      // Drops the leading marker character; what remains must be a whole number from 0 to 255.
      // Digits 65 give the one-character string A, and 256 is refused.
      const std::string digits = TokenText().substr(1);
      unsigned code = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || code > 255) {
        ErrorExpected("character constant", false);
      }
      SavePosition();
      TOwnedTree node(NewConstant());
      StoreString(*node, std::string(1, static_cast<char>(code)));
      NextToken();
      return node.release();
    }
    case ltInteger:
    case ltFloat: {
      const std::string text = TokenText();
      SavePosition();
      TOwnedTree node(NewConstant());
      const char* first = text.data();
      const char* last = first + text.size();
      // True when the entire text was consumed and the number fits the target type; out-of-range
      // input reports an error, which sends the caller on to the wider type.
      auto reads = [&](auto& number) {
        auto [end, error] = std::from_chars(first, last, number);
        return end == last && error == std::errc();
      };
      int32_t narrow = 0;
      int64_t wide = 0;
      // The narrowest type that holds the number wins: 2147483647 is an integer, 2147483648 a
      // large integer, and 9223372036854775808 goes on to float.
      if (tokenType_ == ltInteger && reads(narrow)) {
        node->DataType = fdInteger;
        StoreValue(*node, &narrow, 4);
      } else if (tokenType_ == ltInteger && reads(wide)) {
        node->DataType = fdLargeInt;
        StoreValue(*node, &wide, 8);
      } else {
        double number = 0;
        try {
          number = SqlTextToFloat(text);
        } catch (const EConvertError&) {
          ErrorExpected("numeric expression", false);
        }
        node->DataType = fdFloat;
        StoreValue(*node, &number, 8);
      }
      NextToken();
      return node.release();
    }
    // Brackets leave no node behind: the inner tree is returned as it is, and its shape already
    // expresses the grouping.
    case '(': {
      NextToken();
      TOwnedTree node(ParseOr(flags & kNoStar));
      SkipChar(')');
      return node.release();
    }
    // A star where an operand is expected is the all-columns form; as multiplication it follows an
    // operand and is taken by ParseMultiplicative before reaching here.
    case '*': {
      if ((flags & pfStar) == 0) ErrorInvalid(false);
      SavePosition();
      TOwnedTree node(NewToken());
      node->TokenClass = tcColumn;
      node->ColumnName = "*";
      NextToken();
      return node.release();
    }
    // A parameter starts as a NULL constant and is announced to the host, if there is one. The
    // host gets a plain pointer; the tree being built still owns the node.
    case '?': {
      if ((flags & pfParameters) == 0) ErrorInvalid(false);
      SavePosition();
      TOwnedTree node(NewConstant());
      node->IsNull = true;
      NextToken();
      if (SqlHost != nullptr) SqlHost->AddParameter(node.get());
      return node.release();
    }
    default:
      // Raises, so control does not reach the end of the function without a value.
      ErrorExpected("expression", false);
  }
}

TExpToken* TExpressionParser::ParseColumn(TParseFlags flags) {
  SavePosition();
  TOwnedTree node(NewToken());
  node->TokenClass = tcColumn;
  // Kept as written, because it is not yet known whether this name is the column or the table in
  // front of a dot.
  const std::string first = TokenValue();
  node->ColumnName = Trim(first);
  NextToken();
  if (tokenType_ != '.') return node.release();
  if ((flags & pfQualifiedNames) == 0) ErrorInvalid(false);
  NextToken();
  if (tokenType_ == '*') {
    if ((flags & pfStar) == 0) ErrorInvalid(false);
    node->ColumnName = "*";
  } else if (IsNameToken()) {
    node->ColumnName = Trim(TokenValue());
  } else {
    ErrorExpected("identifier", false);
  }
  // Retaken while the last part is still the current token, so the text covers the whole qualified
  // name and not just its first part.
  node->Text = TextSincePosition();
  // The table part may be written as a file name; extension handling is left to
  // FileNameWithoutExt, and the result serves as the qualifier.
  node->TableQualifier = FileNameWithoutExt(first, EngineServices().TableDataExtension());
  NextToken();
  return node.release();
}

// Creates the node from the table row, then reads the arguments in the way the row's form
// prescribes. Args follow the written order, and a keyword separator leaves no trace in them.
TExpToken* TExpressionParser::ParseFunction(int index, TParseFlags flags) {
  const TBuiltIn& builtIn = kBuiltIns[static_cast<size_t>(index)];
  const TParseFlags fa = flags & kNoStar;
  SavePosition();
  TOwnedTree node(NewToken());
  node->TokenClass = tcFunction;
  node->Code = builtIn.Code;
  node->DataType = builtIn.Type;
  if (builtIn.Size != 0) node->SetSize(builtIn.Size);
  NextToken();
  auto& args = node->Args;
  // Reads an argument without comparisons: UPPER(a = b) fails at the missing bracket, while
  // UPPER((a = b)) gets through the grammar.
  auto additive = [&] { args.push_back(ParseAdditive(fa)); };
  auto full = [&](TParseFlags argumentFlags) { args.push_back(ParseOr(argumentFlags)); };
  auto primary = [&] { args.push_back(ParsePrimary(fa)); };

  // Forms whose brackets are optional or absent return from this first switch; the ones left share
  // the opening and closing bracket handled around the second.
  switch (builtIn.Form) {
    case TForm::kNoArguments:
      if (SkipIfChar('(')) SkipChar(')');
      return node.release();
    case TForm::kRand:
      if (!SkipIfChar('(')) return node.release();
      if (SkipIfChar(')')) return node.release();
      // RANGE is a filler word: RAND(RANGE 10) and RAND(10) produce the same argument.
      if (IsKeyword("RANGE")) NextToken();
      additive();
      SkipChar(')');
      return node.release();
    case TForm::kCase:
      return ParseCase(node.release(), fa);
    default:
      break;
  }
  SkipChar('(');
  switch (builtIn.Form) {
    case TForm::kOne:
      additive();
      break;
    // Puts a blank in front so that the arguments match those of the long form: LTRIM(x) becomes
    // what TRIM(LEADING ' ' FROM x) gives.
    case TForm::kShortTrim: {
      TExpToken* blank = NewConstant();
      blank->Text = "' '";
      // Handed to the node before any further work, so an error while reading the value frees it.
      args.push_back(blank);
      StoreString(*blank, " ");
      additive();
      break;
    }
    case TForm::kFor:
      additive();
      SkipSeparator("FOR", "FOR or ,");
      additive();
      break;
    case TForm::kWith:
      additive();
      SkipSeparator("WITH", "WITH or ,");
      additive();
      break;
    case TForm::kSubstring:
      additive();
      SkipSeparator("FROM", "FROM or ,");
      additive();
      // The length is optional; evaluation can tell the two forms apart by two or three arguments.
      if (IsKeyword("FOR") || tokenType_ == ',') {
        NextToken();
        additive();
      }
      break;
    case TForm::kReplace:
      additive();
      SkipSeparator("WITH", "WITH or ,");
      additive();
      SkipSeparator("IN", "IN or ,");
      additive();
      break;
    case TForm::kIn:
      additive();
      SkipSeparator("IN", "IN or ,");
      additive();
      break;
    case TForm::kCast:
      full(fa);
      SkipSeparator("AS", "AS or ,");
      // The value is already Args[0]; this call sets the node's type and subtype and stores any
      // size arguments from Args[1] on.
      ParseDataType(node.get(), fa, false);
      break;
    case TForm::kTrim:
      if (IsKeyword("LEADING")) {
        node->Code = ecTrimLeading;
      } else if (IsKeyword("TRAILING")) {
        node->Code = ecTrimTrailing;
      } else if (IsKeyword("BOTH")) {
        node->Code = ecTrimBoth;
      } else {
        ErrorExpected("LEADING, TRAILING, or BOTH", false);
      }
      NextToken();
      primary();
      SkipSeparator("FROM", "FROM or ,");
      additive();
      break;
    case TForm::kExtract: {
      bool found = false;
      for (const auto& [word, code] : kExtractParts) {
        if (IsKeyword(word)) {
          node->Code = code;
          found = true;
          break;
        }
      }
      if (!found) {
        ErrorExpected("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND",
                      false);
      }
      NextToken();
      SkipSeparator("FROM", "FROM or ,");
      additive();
      break;
    }
    case TForm::kPlaces:
      additive();
      if (IsKeyword("TO") || tokenType_ == ',') {
        NextToken();
        primary();
      }
      break;
    case TForm::kTwo:
      additive();
      SkipChar(',');
      additive();
      break;
    case TForm::kTo:
      additive();
      SkipSeparator("TO", "TO or ,");
      additive();
      break;
    case TForm::kIf:
    case TForm::kIfNull: {
      // IF turns conditions on for all three arguments even where the caller forbids them; IFNULL
      // passes on just what the caller allows.
      const TParseFlags argumentFlags =
          builtIn.Form == TForm::kIf ? static_cast<TParseFlags>(flags | pfConditions) : fa;
      full(argumentFlags);
      SkipSeparator("THEN", "THEN or ,");
      full(argumentFlags);
      SkipSeparator("ELSE", "ELSE or ,");
      full(argumentFlags);
      break;
    }
    case TForm::kNullIf:
      full(fa);
      if (!SkipIfChar(',')) ErrorExpected(",", false);
      full(fa);
      break;
    case TForm::kCoalesce:
      // One argument is enough for the grammar.
      full(fa);
      while (SkipIfChar(',')) full(fa);
      break;
    case TForm::kTextSearch:
      additive();
      SkipSeparator("IN", "IN or ,");
      primary();
      break;
    case TForm::kPrimary:
      primary();
      break;
    default:
      break;
  }
  SkipChar(')');
  return node.release();
}

// Builds a node with two children: Args[0] lists the conditions, Args[1] the results. The results
// are one longer than the conditions, the last being the ELSE value. CASE x WHEN 1 THEN 'a' WHEN 2
// THEN 'b' END gives x = 1, x = 2 and 'a', 'b', NULL.
TExpToken* TExpressionParser::ParseCase(TExpToken* caseNode, TParseFlags flags) {
  TOwnedTree node(caseNode);
  TOwnedTree operand;
  // Anything but WHEN after CASE is an operand to be compared with each WHEN value; without it
  // each WHEN holds a condition of its own.
  if (!IsKeyword("WHEN")) operand.reset(ParseOr(flags));
  auto list = [&](TExpTokenCode code, const char* text) {
    auto* part = new TExpToken;
    // Attached at once so that the CASE node frees the list, and everything added to it, if a
    // later part raises.
    node->Args.push_back(part);
    part->TokenClass = tcFunction;
    part->Code = code;
    part->Text = text;
    part->Line = node->Line;
    part->Column = node->Column;
    part->SubQuery = OwnerQuery;
    return part;
  };
  TExpToken* whens = list(ecCaseWhenList, "WHEN");
  TExpToken* thens = list(ecCaseThenList, "THEN");
  // Demands the first WHEN, which the loop by itself would let be absent.
  ExpectKeyword("WHEN");
  while (IsKeyword("WHEN")) {
    NextToken();
    if (operand) {
      SavePosition();
      TExpToken* equal = NewToken();
      whens->Args.push_back(equal);
      equal->Text = "=";
      equal->TokenClass = tcBinaryOperator;
      equal->Code = ecEqual;
      equal->DataType = fdBoolean;
      // Each comparison gets its own copy, because a tree frees its children and a shared operand
      // would be freed more than once. The original goes when this function ends.
      equal->Left = CopyExpression(operand.get());
      equal->Right = ParseOr(flags);
    } else {
      whens->Args.push_back(ParseOr(flags));
    }
    ExpectKeyword("THEN");
    NextToken();
    thens->Args.push_back(ParseOr(flags));
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    thens->Args.push_back(ParseOr(flags));
  } else {
    // A missing ELSE is filled in with NULL, which keeps the result list one longer than the
    // condition list.
    SavePosition();
    TExpToken* null = NewConstant();
    thens->Args.push_back(null);
    null->Text = "NULL";
    null->IsNull = true;
  }
  ExpectKeyword("END");
  NextToken();
  return node.release();
}

// Sets the node's type and subtype from a type name and stores its sizes as arguments. With
// `optional` set, an unknown word returns false with the node and the current token unchanged;
// otherwise it raises.
bool TExpressionParser::ParseDataType(TExpToken* node, TParseFlags flags, bool optional) {
  const TTypeName* type = nullptr;
  for (const TTypeName& candidate : kTypeNames) {
    if (IsKeyword(candidate.Name)) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) {
    if (optional) return false;
    ErrorExpected("SQL data type", false);
  }
  node->DataType = type->Type;
  node->SubType = type->SubType;
  NextToken();
  const TParseFlags sizeFlags = flags & kNoStar;
  if (type->Type == fdInteger && type->SubType == fsNone && IsKeyword("IDENTITY")) {
    node->SubType = fsAutoInc;
    NextToken();
  }
  if (type->Sizes == TSizeArguments::kLength) {
    SkipChar('(');
    // Sizes begin at slot 1 because slot 0 belongs to the value in a CAST.
    node->SetArg(1, ParsePrimary(sizeFlags));
    // The brackets may be left out, but once opened they need both numbers: DECIMAL and
    // DECIMAL(10, 2) are accepted, DECIMAL(10) is not.
    SkipChar(')');
  } else if (type->Sizes == TSizeArguments::kOptionalPair && SkipIfChar('(')) {
    node->SetArg(1, ParsePrimary(sizeFlags));
    SkipChar(',');
    node->SetArg(2, ParsePrimary(sizeFlags));
    SkipChar(')');
  }
  return true;
}

}  // namespace vaskor
