// The delimited-text tokenizer and its coded errors. Invariant: every scan stops at the zero byte,
// and every error carries the line and the column of the current token.
#include "engine/runtime/importparser.h"

#include <algorithm>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/strings.h"

namespace vaskor {
namespace {

bool IsLineEnd(char c) {
  return c == 0 || c == '\r' || c == '\n';
}

}  // namespace

void TImportParser::SetLine(const char* text) {
  Text = Current = TokenStart = QuotedEnd = LineStart = text;
  TokenType = kImportEnd;
  Line = 1;
}

void TImportParser::NewLine() {
  ++Line;
  LineStart = Current;
}

void TImportParser::ScanQuoted(char quote) {
  const char* p = Current + 1;
  for (;;) {
    if (IsLineEnd(*p)) {
      // The token shown in the message stops before the character in front of the line end.
      Current = p - 1 > TokenStart ? p - 1 : TokenStart;
      ErrorExpectedChar(quote);
    }
    if (*p == quote) {
      if (p[1] != quote) break;
      p += 2;
      continue;
    }
    ++p;
  }
  Current = QuotedEnd = p + 1;
}

uint8_t TImportParser::NextToken() {
  while (*Current == ' ') ++Current;
  TokenStart = Current;
  const char c = *Current;
  if (c == '\'' || c == '"') {
    ScanQuoted(c);
    TokenType = c == '\'' ? kImportSingleQuoted : kImportDoubleQuoted;
    return TokenType;
  }
  const auto stops = [this](char x) { return IsLineEnd(x) || static_cast<uint8_t>(x) == Delimiter; };
  if (c == 0) {
    TokenType = kImportEnd;
  } else if (stops(c)) {
    ++Current;
    TokenType = static_cast<uint8_t>(c);
  } else {
    while (!stops(*Current)) ++Current;
    TokenType = kImportBare;
  }
  return TokenType;
}

std::string_view TImportParser::TokenText() const {
  if (TokenStart == nullptr) return {};
  return {TokenStart, static_cast<size_t>(Current - TokenStart)};
}

std::string TImportParser::TokenValue() const {
  std::string scratch;
  return std::string(TokenValue(scratch));
}

std::string_view TImportParser::TokenValue(std::string& scratch) const {
  // Most values hold no quote at all: they are taken as they stand.
  if (TokenType == kImportSingleQuoted || TokenType == kImportDoubleQuoted) {
    const char quote = TokenType == kImportSingleQuoted ? '\'' : '"';
    const std::string_view inside(TokenStart + 1, QuotedEnd - TokenStart - 2);
    if (inside.find(quote) == std::string_view::npos) return inside;
    scratch = CollapseDoubledQuotes(quote, inside);
    return scratch;
  }
  const std::string_view text = TokenText();
  // One pass over the text: a set search would call memchr once per character.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '\'' || c == '"'; })) return text;
  scratch = CollapseDoubledQuotes(0, text);
  return scratch;
}

void TImportParser::Raise(const std::string& message) const {
  EngineServices().RaiseError(ErrorCode, {.Database = DatabaseName,
                                          .Table = TableName,
                                          .Message = message,
                                          .Line = Line,
                                          .Column = TokenStart != nullptr ? TokenColumn() : 0});
}

void TImportParser::ErrorExpectedChar(char c) const {
  const std::string what(1, c);
  if (TokenStart == nullptr || IsLineEnd(*TokenStart)) Raise("Missing " + what + " in " + Context);
  Raise("Expected " + what + " but instead found " + std::string(TokenText()) + " in " + Context);
}

void TImportParser::ErrorInvalid() const {
  Raise("Invalid expression " + std::string(TokenText()) + " found " + " in " + Context);
}

void TImportParser::Error(const std::string& message) const {
  Raise(message + " in " + Context);
}

}  // namespace vaskor
