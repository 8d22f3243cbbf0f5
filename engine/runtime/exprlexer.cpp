// The expression parser's tokenizer, its marks and its error messages. Invariant: positions are
// offsets into the parser's own copy of the text, and no scan reads past its terminating zero.
#include <string>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/strings.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Cuts an expression text into tokens, one per NextToken call, and reports errors with the line
// and column where they occur. SetText must come first: it copies the text and resets every mark.
// NextToken skips blanks and comments, notes where the token starts and leaves current_ just
// behind it, and the test and text methods then read that one token. SavePosition marks the start
// of a longer expression, from which NewToken and some error messages take their text and
// position. The character tests take unsigned bytes, so that bytes from 128 up compare as positive
// numbers.
bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool StartsIdentifier(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// The three extra signs may follow but not begin a name: A$1 is one identifier, while $A starts
// with a one-character token '$'.
bool ContinuesIdentifier(uint8_t c) {
  return StartsIdentifier(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}

// The terminating zero counts as a line end, which stops scans that look for the end of the line
// at the end of the text too.
bool IsLineEnd(uint8_t c) {
  return c == 0 || c == '\r' || c == '\n';
}

}  // namespace

TExpressionParser::TExpressionParser(void* owner) : Owner(owner) {}

TExpressionParser::~TExpressionParser() {
  Clear();
}

void TExpressionParser::Clear() {
  // textSize_ counts the terminator, so even an empty text set by SetText has size 1; 0 means that
  // there is no text to clear.
  if (textSize_ == 0) return;
  text_.clear();
  current_ = tokenStart_ = quotedEnd_ = statementStart_ = itemStart_ = previousTokenEnd_ = 0;
  lineStart_ = 0;
  tokenType_ = ltEnd;
  textSize_ = 0;
  line_ = 0;
}

void TExpressionParser::SetText(std::string_view text, int32_t line, int32_t column) {
  Clear();
  // The text ends at its first zero byte, as a zero-terminated copy would.
  text_.assign(text.substr(0, text.find('\0')));
  textSize_ = static_cast<int32_t>(text_.size() + 1);
  current_ = tokenStart_ = quotedEnd_ = lineStart_ = 0;
  previousTokenStart_ = previousTokenEnd_ = statementStart_ = itemStart_ = 0;
  // The caller gives the place where this text begins, so an expression cut from a longer
  // statement reports that statement's positions. With column 10, a token at offset 4 of the first
  // line is at column 14; later lines count from 1.
  line_ = previousLine_ = tokenLine_ = line;
  columnBase_ = previousColumn_ = tokenColumn_ = column;
  tokenType_ = ltEnd;
  nesting_ = 0;
}

std::string TExpressionParser::GetText() const {
  return text_;
}

void TExpressionParser::BreakLine(size_t next) {
  ++line_;
  columnBase_ = 1;
  lineStart_ = next;
}

// Loops because blanks and comments may alternate. A "--" comment stops before its line break,
// which the blank branch then consumes and counts; CR LF counts as one break.
void TExpressionParser::SkipBlanks() {
  for (;;) {
    const uint8_t c = At(current_);
    if (c >= 1 && c <= 32) {
      ++current_;
      if (c == '\n') {
        BreakLine(current_);
      } else if (c == '\r') {
        if (At(current_) == '\n') ++current_;
        BreakLine(current_);
      }
    } else if (c == '-' && At(current_ + 1) == '-') {
      while (!IsLineEnd(At(current_))) ++current_;
    } else if (c == '/' && At(current_ + 1) == '*') {
      size_t position = current_ + 2;
      for (;;) {
        const uint8_t inside = At(position);
        if (inside == 0) {
          // The found text runs from the last token read to the end of the text.
          current_ = text_.size();
          ErrorExpectedChar('/');
        }
        if (inside == '*' && At(position + 1) == '/') {
          position += 2;
          break;
        }
        ++position;
        if (inside == '\n') {
          BreakLine(position);
        } else if (inside == '\r') {
          if (At(position) == '\n') ++position;
          BreakLine(position);
        }
      }
      current_ = position;
    } else {
      return;
    }
  }
}

// For an unclosed 'abc the scan stands at offset 4 and is moved back to 3, so the found text is
// 'ab. For a lone quote it is empty.
void TExpressionParser::ErrorUnterminated(uint8_t delimiter) {
  // current_ stands at the line end; the found text stops one character before it.
  if (current_ > tokenStart_ + 1) {
    --current_;
  } else {
    current_ = tokenStart_;
  }
  ErrorExpectedChar(delimiter);
}

// A sign belongs to the number only directly after E: 1E-5 is one token, while 1-5 ends after the
// 1. `dots` is false once a leading point has been read, so .5.3 ends after .5. At least one
// character must have been consumed before the call, because the scan looks one back.
void TExpressionParser::ScanFloatRest(bool dots) {
  for (;;) {
    const uint8_t c = At(current_);
    const uint8_t before = At(current_ - 1);
    if (IsDigit(c) || (dots && c == '.') || c == 'E' || c == 'e' ||
        ((c == '+' || c == '-') && (before == 'E' || before == 'e'))) {
      ++current_;
    } else {
      return;
    }
  }
}

TLexTokenType TExpressionParser::NextToken() {
  // Taken before the blanks are skipped, so the statement and item texts end with the last token
  // and not with the space behind it.
  previousTokenEnd_ = current_;
  SkipBlanks();
  tokenStart_ = current_;
  tokenLine_ = line_;
  tokenColumn_ = static_cast<int32_t>(current_ - lineStart_) + columnBase_;
  const uint8_t c = At(current_);
  // The scan does not move past the terminator, so further calls keep answering ltEnd.
  if (c == 0) {
    tokenType_ = ltEnd;
    return tokenType_;
  }
  if (StartsIdentifier(c)) {
    while (ContinuesIdentifier(At(current_))) ++current_;
    tokenType_ = ltIdentifier;
  } else if (c == '#') {
    ++current_;
    while (IsDigit(At(current_))) ++current_;
    tokenType_ = ltCharCode;
  } else if (c == '\'' || c == '"' || c == '[') {
    const uint8_t closing = c == '[' ? ']' : c;
    tokenType_ = c == '\'' ? ltString : c == '"' ? ltQuotedName : ltBracketName;
    ++current_;
    for (;;) {
      const uint8_t inside = At(current_);
      if (IsLineEnd(inside)) ErrorUnterminated(closing);
      ++current_;
      if (inside != closing) continue;
      // A doubled quote stays inside the token: 'it''s' is one string. Brackets have no such
      // escape, and the first ] closes the name.
      if (closing != ']' && At(current_) == closing) {
        ++current_;
        continue;
      }
      break;
    }
    quotedEnd_ = current_;
  } else if (IsDigit(c)) {
    while (IsDigit(At(current_))) ++current_;
    tokenType_ = ltInteger;
    const uint8_t next = At(current_);
    if (next == '.' || next == 'E' || next == 'e') {
      tokenType_ = ltFloat;
      ScanFloatRest(true);
    }
  } else if (c == '.' && IsDigit(At(current_ + 1))) {
    tokenType_ = ltFloat;
    ++current_;
    ScanFloatRest(false);
  } else {
    ++current_;
    // Any other character is a token whose type is its own byte value, which lets ExpectTokenType
    // and SkipChar compare the type directly with '(' or ','.
    tokenType_ = static_cast<TLexTokenType>(c);
  }
  return tokenType_;
}

std::string TExpressionParser::TokenText() const {
  return text_.substr(tokenStart_, current_ - tokenStart_);
}

std::string TExpressionParser::TokenValue() const {
  if (tokenType_ == ltString) {
    // quotedEnd_ lies just behind the closing quote, so subtracting 2 removes both delimiters:
    // 'abc' spans 5 bytes, of which 3 are kept.
    return CollapseDoubledQuotes('\'', text_.substr(tokenStart_ + 1, quotedEnd_ - tokenStart_ - 2));
  }
  if (tokenType_ == ltQuotedName || tokenType_ == ltBracketName) {
    return CollapseDoubledQuotes(0, text_.substr(tokenStart_ + 1, quotedEnd_ - tokenStart_ - 2));
  }
  return CollapseDoubledQuotes(0, TokenText());
}

bool TExpressionParser::IsNameToken() const {
  return tokenType_ == ltIdentifier || tokenType_ == ltBracketName || tokenType_ == ltQuotedName;
}

// Only a bare identifier can be a keyword; the same word in quotes or brackets remains a name.
bool TExpressionParser::IsKeyword(std::string_view word) const {
  return tokenType_ == ltIdentifier &&
         SameText(std::string_view(text_).substr(tokenStart_, current_ - tokenStart_), word);
}

void TExpressionParser::ExpectKeyword(std::string_view word) {
  if (!IsKeyword(word)) ErrorExpected(word, false);
}

void TExpressionParser::ExpectTokenType(uint8_t c) {
  if (tokenType_ != c) ErrorExpectedChar(c);
}

bool TExpressionParser::SkipIfChar(uint8_t c) {
  if (tokenType_ != c) return false;
  NextToken();
  return true;
}

void TExpressionParser::SkipChar(uint8_t c) {
  ExpectTokenType(c);
  NextToken();
}

void TExpressionParser::SavePosition() {
  previousTokenStart_ = tokenStart_;
  previousLine_ = tokenLine_;
  previousColumn_ = tokenColumn_;
}

std::string TExpressionParser::TextSincePosition() const {
  // Clear moves current_ back but leaves the saved start alone. Without this test the unsigned
  // difference would wrap.
  if (current_ < previousTokenStart_) return {};
  return text_.substr(previousTokenStart_, current_ - previousTokenStart_);
}

int32_t TExpressionParser::TokenColumn() const {
  return tokenColumn_;
}

int32_t TExpressionParser::PreviousTokenColumn() const {
  return previousColumn_;
}

// The caller owns the new node. Text, line and column come from the last SavePosition, so that
// must have been called at the start of the expression; the text runs through the current token.
TExpToken* TExpressionParser::NewToken() const {
  auto* node = new TExpToken;
  node->Text = TextSincePosition();
  node->Line = previousLine_;
  node->Column = previousColumn_;
  node->SubQuery = OwnerQuery;
  return node;
}

std::string TExpressionParser::GetStatementText() const {
  if (previousTokenEnd_ <= statementStart_) return {};
  // Ends at the previous token, so the token already read ahead is not part of the statement's
  // text.
  return text_.substr(statementStart_, previousTokenEnd_ - statementStart_);
}

std::string TExpressionParser::GetItemText() const {
  std::string item;
  for (size_t i = itemStart_; i < previousTokenEnd_ && i < text_.size(); ++i) {
    if (text_[i] != '\r' && text_[i] != '\n') item += text_[i];
  }
  return item;
}

// Callers count on this not returning: after a "Missing" message, ErrorExpected would otherwise go
// on to raise a second one.
void TExpressionParser::RaiseAt(const std::string& message, int32_t line, int32_t column) const {
  EngineServices().RaiseError(
      ErrorCode,
      {.Database = DatabaseName, .Table = TableName, .Message = message, .Line = line, .Column = column});
}

// `atPrevious` reports the whole stretch since SavePosition and its start instead of the current
// token. At the end of the text there is nothing to quote, so the message says "Missing".
void TExpressionParser::ErrorExpected(std::string_view what, bool atPrevious) const {
  const int32_t line = atPrevious ? previousLine_ : tokenLine_;
  const int32_t column = atPrevious ? previousColumn_ : tokenColumn_;
  if (At(tokenStart_) == 0) {
    RaiseAt("Missing " + std::string(what) + " in " + Context, line, column);
  }
  const std::string found = atPrevious ? TextSincePosition() : TokenText();
  RaiseAt("Expected " + std::string(what) + " but instead found " + found + " in " + Context, line, column);
}

void TExpressionParser::ErrorExpectedChar(uint8_t c) const {
  const std::string what(1, static_cast<char>(c));
  if (IsLineEnd(At(tokenStart_))) {
    RaiseAt("Missing " + what + " in " + Context, tokenLine_, tokenColumn_);
  }
  RaiseAt("Expected " + what + " but instead found " + TokenText() + " in " + Context, tokenLine_,
          tokenColumn_);
}

void TExpressionParser::ErrorInvalid(bool atPrevious) const {
  const std::string found = atPrevious ? TextSincePosition() : TokenText();
  RaiseAt("Invalid expression " + found + " found " + " in " + Context,
          atPrevious ? previousLine_ : tokenLine_, atPrevious ? previousColumn_ : tokenColumn_);
}

}  // namespace vaskor
