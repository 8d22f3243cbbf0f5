// The lexer and recursive-descent parser of the expression language (filters, SQL expressions), and
// the tokenizer the SQL statement parser reads statements with. Invariant: every failure raises the
// owner's engine error code with line and column and frees the partial tree, and no text can drive
// the parser deeper than kMaxParseNesting levels or yield a tree deeper than kMaxExpressionDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/exptoken.h"

namespace vaskor {

class TExpressionParser;
class TExpSourceTable;
class TExpSubQuery;

// Levels of parentheses, function arguments and sub-selects one text may open; each level costs a
// handful of stack frames.
inline constexpr int kMaxParseNesting = 200;
// Deepest tree a parse returns (the root at depth 1), so that recursive walks over parsed trees
// stay within their stack. One below the wire form's bound: verification may push a leaf one level
// down (the boolean wrap), and a verified tree must still travel.
inline constexpr int kMaxExpressionDepth = 1023;

// What the SQL engine lends the parser (and the verifier): the only places where an expression
// reaches into statements. Filters have none.
class TExpressionSqlHost {
 public:
  virtual ~TExpressionSqlHost() = default;
  // A new query created for `owner`, registered as a sub-query of `outerQuery` (which owns it) and
  // marked as a SELECT that is the sub-select of an expression.
  virtual TExpSubQuery* CreateSubQuery(void* owner, void* outerQuery) = 0;
  // Reads the SELECT at the parser's current token into `subQuery`; returns its statement text.
  virtual std::string ParseSubQuery(void* subQuery, void* outerQuery, TExpressionParser& parser) = 0;
  // Appends a '?' marker to the statement's parameter list, in the order of the text.
  virtual void AddParameter(TExpToken* marker) = 0;
  // A source table of `query` (which owns it) named tableName, for LASTAUTOINC and IDENT_CURRENT.
  // The sub-query and the source table are stored in the nodes as the evaluator's interfaces.
  virtual TExpSourceTable* CreateSourceTable(void* query, const std::string& tableName) = 0;
};

enum TLexTokenType : uint8_t {
  ltEnd = 0,
  ltIdentifier = 1,
  ltBracketName = 2,  // [name]
  ltString = 3,       // 'text'
  ltQuotedName = 4,   // "name"
  ltCharCode = 5,     // #digits
  ltInteger = 6,
  ltFloat = 7,
  // any other value: the character code of a one-character token
};

// Bits of the parse flags: what the construct being parsed allows.
enum TParseFlag : uint8_t {
  pfAggregates = 0x01,
  pfStar = 0x02,            // a bare '*' column and t.*
  pfConditions = 0x04,      // LIKE, BETWEEN, IN, IS NULL and their NOT forms
  pfParameters = 0x08,      // '?'
  pfSubSelects = 0x10,      // IN (SELECT ...)
  pfQualifiedNames = 0x20,  // t.col
};
using TParseFlags = uint8_t;

class TExpressionParser {
 public:
  explicit TExpressionParser(void* owner = nullptr);
  ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  void* Owner = nullptr;  // cursor or statement handle; not owned
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string Context;                    // ends every message, e.g. "filter expression"
  void* OwnerQuery = nullptr;             // copied into every node's SubQuery
  TExpressionSqlHost* SqlHost = nullptr;  // set by an SQL statement handle only

  // ---- Text
  void Clear();
  // The text up to its first zero byte; `line` and `column` are where it starts in a longer text.
  void SetText(std::string_view text, int32_t line = 1, int32_t column = 1);
  std::string GetText() const;
  int32_t TextSize() const { return textSize_; }

  // ---- Tokens
  TLexTokenType NextToken();
  TLexTokenType TokenType() const { return tokenType_; }
  std::string TokenText() const;
  std::string TokenValue() const;
  bool IsNameToken() const;
  bool IsStringToken() const { return tokenType_ == ltString; }
  bool IsTokenType(uint8_t type) const { return tokenType_ == type; }
  bool IsKeyword(std::string_view word) const;
  void ExpectKeyword(std::string_view word);
  void ExpectTokenType(uint8_t c);
  bool SkipIfChar(uint8_t c);
  void SkipChar(uint8_t c);
  void SavePosition();
  std::string TextSincePosition() const;
  int32_t TokenColumn() const;
  int32_t TokenLine() const { return tokenLine_; }
  int32_t PreviousTokenColumn() const;
  TExpToken* NewToken() const;
  void MarkStatementStart() { statementStart_ = tokenStart_; }
  // The statement mark as an offset, so that a nested statement can give the outer one its mark back.
  size_t StatementMark() const { return statementStart_; }
  void RestoreStatementMark(size_t mark) { statementStart_ = mark; }
  void MarkItemStart() { itemStart_ = tokenStart_; }
  std::string GetStatementText() const;
  std::string GetItemText() const;

  // ---- Grammar. Each returns the tree it built; on failure nothing of it survives.
  TExpToken* ParseOr(TParseFlags flags);
  TExpToken* ParseAnd(TParseFlags flags);
  TExpToken* ParseNot(TParseFlags flags);
  TExpToken* ParseComparison(TParseFlags flags);
  TExpToken* ParseAdditive(TParseFlags flags);
  TExpToken* ParseMultiplicative(TParseFlags flags);
  TExpToken* ParseUnary(TParseFlags flags);
  TExpToken* ParsePrimary(TParseFlags flags);
  // Reads an SQL type name into the node's type and subtype, its size arguments into arguments 1
  // and 2; false when `optional` and the current token names no type.
  bool ParseDataType(TExpToken* node, TParseFlags flags, bool optional);
  void CheckNotStar(const TExpToken* node) const;

  // One more level of nesting for a grammar above the expressions (a nested statement), counted
  // against the same kMaxParseNesting bound; raises the nesting error when it is passed. Each
  // successful EnterNesting is paired with one LeaveNesting.
  void EnterNesting();
  void LeaveNesting() { --nesting_; }

  // ---- Errors (also raised by the statement parser)
  [[noreturn]] void ErrorExpected(std::string_view what, bool atPrevious) const;
  [[noreturn]] void ErrorExpectedChar(uint8_t c) const;
  [[noreturn]] void ErrorInvalid(bool atPrevious) const;
  [[noreturn]] void RaiseAt(const std::string& message, int32_t line, int32_t column) const;

 private:
  class TNestingGuard;
  using TLevel = TExpToken* (TExpressionParser::*)(TParseFlags);

  // The binary node of the operator at the marked token: takes over `left` (freed on failure) and
  // reads the right operand with `next`, without the bare '*'.
  TExpToken* JoinBinary(TExpToken* left, TExpTokenCode code, TFieldDataType type, TLevel next,
                        TParseFlags flags);

  TExpToken* ParseFunction(int index, TParseFlags flags);
  TExpToken* ParseCase(TExpToken* node, TParseFlags flags);
  TExpToken* ParseColumn(TParseFlags flags);
  TExpToken* ParseComparisonTail(TExpToken* left, TParseFlags flags);
  TExpToken* ParseInList(TExpToken* node, TParseFlags flags);
  TExpToken* NewConstant() const;
  void SkipSeparator(std::string_view word, std::string_view what);
  void CheckDepth(const TExpToken* tree) const;
  void SkipBlanks();
  // Digits, 'E' or 'e' with a sign right after it, and '.' when `dots` allows it.
  void ScanFloatRest(bool dots);
  [[noreturn]] void ErrorUnterminated(uint8_t delimiter);
  void BreakLine(size_t next);
  // The byte at a position, 0 at and beyond the end of the text.
  uint8_t At(size_t position) const {
    return position < text_.size() ? static_cast<uint8_t>(text_[position]) : 0;
  }

  std::string text_;  // the private copy, with its terminating zero
  int32_t textSize_ = 0;
  size_t current_ = 0;
  size_t tokenStart_ = 0;
  size_t previousTokenStart_ = 0;
  TLexTokenType tokenType_ = ltEnd;
  size_t quotedEnd_ = 0;
  size_t statementStart_ = 0;
  size_t itemStart_ = 0;
  size_t previousTokenEnd_ = 0;
  int32_t line_ = 1;
  size_t lineStart_ = 0;
  int32_t previousLine_ = 1;
  int32_t previousColumn_ = 1;
  int32_t columnBase_ = 1;
  // Where the current token starts: kept apart from line_ because skipping a comment that runs
  // over lines moves line_ before the next token exists.
  int32_t tokenLine_ = 1;
  int32_t tokenColumn_ = 1;
  int nesting_ = 0;
  int checkLevel_ = 0;  // the nesting at which ParseOr measures the depth of what it built
};

}  // namespace vaskor
